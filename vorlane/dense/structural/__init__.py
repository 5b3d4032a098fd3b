"""Structural similarity: SSIM and MS-SSIM.

``ssim`` and ``ms_ssim`` compare two images (or two batches of images) with Wang et al.'s
structural similarity and its multi-scale form. Both compute the map in "valid" mode, ask
for ``data_range`` whenever it cannot be told from the dtype, and give the same bits for
every thread count. ``gaussian_window``, ``ssim_constants`` and ``ms_ssim_min_side`` give the
window, the constants and the least image side that the metrics use, and ``WIN_SIZE``,
``SIGMA``, ``K1``, ``K2`` and ``MS_SSIM_WEIGHTS`` their defaults, for code that calls the
compiled kernel itself.
"""

__all__ = [
    "K1", "K2", "MSSSIMComponents", "MS_SSIM_WEIGHTS", "SIGMA", "SSIMComponents", "WIN_SIZE",
    "gaussian_window", "ms_ssim", "ms_ssim_min_side", "ssim", "ssim_constants",
]


def __getattr__(name):
    # The metrics load the compiled kernel (and NumPy) on first use, not when the package is
    # imported, so that importing the kernel module itself runs nothing but its own set-up.
    if name in __all__:
        from . import _metrics

        return getattr(_metrics, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted([*globals(), *__all__])
