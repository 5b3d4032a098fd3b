"""A float64 NumPy MS-SSIM, written for the tests from the definition, sharing no code with vorlane.

Definition (Wang, Simoncelli and Bovik, "Multi-scale structural similarity for image quality
assessment", 2003), in the form vorlane documents:

- window: the normalised Gaussian w_i = exp(-((i - (k - 1) / 2) / sigma)**2 / 2) / sum, used as
  the separable k x k window w x w, in "valid" mode (only positions where the window lies
  wholly inside the image);
- local moments mu_x = sum w x, sigma_x**2 = sum w x**2 - mu_x**2,
  sigma_xy = sum w x y - mu_x mu_y; c1 = (k1 L)**2, c2 = (k2 L)**2; with sample covariance,
  sigma_x**2, sigma_y**2 and sigma_xy times N / (N - 1), N = k**2 (scikit-image's factor);
- lum = (2 mu_x mu_y + c1) / (mu_x**2 + mu_y**2 + c1),
  cs = (2 sigma_xy + c2) / (sigma_x**2 + sigma_y**2 + c2);
- scales: scale 1 is the image; each next scale averages the 2x2 blocks of the previous one,
  dropping an odd last row or column;
- MS-SSIM = mean(lum * cs at scale M) ** w_M * prod_{j < M} mean(cs at scale j) ** w_j,
  with every term clamped at 0 first for the "relu" policy, and used as it is for "raw".

Everything is float64; images are (..., H, W) arrays, the metric is per plane.
"""

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

WEIGHTS = (0.0448, 0.2856, 0.3001, 0.2363, 0.1333)


def gaussian_window(win_size=11, sigma=1.5):
    offset = np.arange(win_size) - (win_size - 1) / 2
    w = np.exp(-0.5 * (offset / sigma) ** 2)
    return w / w.sum()


def _filter_valid(a, w):
    """Correlate the last two axes of a with w x w, keeping only the valid positions."""
    a = sliding_window_view(a, w.size, axis=-1) @ w
    return sliding_window_view(a, w.size, axis=-2) @ w


def ssim_means(x, y, w, c1, c2, sample_covariance=False):
    """Per plane: (mean of lum * cs, mean of cs) over the valid map."""
    factor = w.size**2 / (w.size**2 - 1) if sample_covariance else 1.0
    mu_x, mu_y = _filter_valid(x, w), _filter_valid(y, w)
    var_x = factor * (_filter_valid(x * x, w) - mu_x**2)
    var_y = factor * (_filter_valid(y * y, w) - mu_y**2)
    cov = factor * (_filter_valid(x * y, w) - mu_x * mu_y)
    lum = (2 * mu_x * mu_y + c1) / (mu_x**2 + mu_y**2 + c1)
    cs = (2 * cov + c2) / (var_x + var_y + c2)
    return (lum * cs).mean(axis=(-2, -1)), cs.mean(axis=(-2, -1))


def downsample(a):
    h, w = a.shape[-2] // 2 * 2, a.shape[-1] // 2 * 2
    a = a[..., :h, :w]
    return (a[..., 0::2, 0::2] + a[..., 0::2, 1::2] + a[..., 1::2, 0::2] + a[..., 1::2, 1::2]) / 4


def ms_ssim(x, y, data_range, *, weights=WEIGHTS, win_size=11, sigma=1.5, k1=0.01, k2=0.03,
            negative="relu", sample_covariance=False):
    """Per plane: (MS-SSIM, means of lum * cs per scale, means of cs per scale)."""
    x = np.asarray(x, dtype=np.float64)
    y = np.asarray(y, dtype=np.float64)
    w = gaussian_window(win_size, sigma)
    c1, c2 = (k1 * data_range) ** 2, (k2 * data_range) ** 2
    l_cs, cs = [], []
    for j in range(len(weights)):
        if j:
            x, y = downsample(x), downsample(y)
        a, b = ssim_means(x, y, w, c1, c2, sample_covariance)
        l_cs.append(a)
        cs.append(b)
    l_cs, cs = np.stack(l_cs, axis=-1), np.stack(cs, axis=-1)
    terms = np.concatenate([cs[..., :-1], l_cs[..., -1:]], axis=-1)
    if negative == "relu":
        terms = np.maximum(terms, 0)
    with np.errstate(invalid="ignore"):
        value = np.prod(terms ** np.asarray(weights, dtype=np.float64), axis=-1)
    return value, l_cs, cs
