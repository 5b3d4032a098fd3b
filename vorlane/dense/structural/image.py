"""Image files as NumPy arrays, read as vorlane-ssim reads them.

:func:`read` reads the first frame of an image file with Pillow (``pip install
'vorlane[cli]'``): grey images as they are, colour images without their alpha channel,
palette and CMYK images as RGB, and colour PNG and TIFF images of 16 bits per channel, which
Pillow would read at 8 bits, at their full depth through PyAV. :func:`luma` gives the BT.601
luma of colour samples, and :func:`read_luma` the plane that ``vorlane-ssim`` compares by
default (``--color y``)::

    from vorlane.dense.structural import image, ssim

    ssim(image.read_luma("ref.png"), image.read_luma("dist.png"), data_range=255)
"""

import re
from dataclasses import dataclass

import numpy as np

from ._kernel._ssim_batches import luma as _luma

__all__ = ["LUMA_WEIGHTS", "ImageError", "ImageFile", "luma", "read", "read_luma"]

# BT.601 luma weights of R, G and B: Y = 0.299 R + 0.587 G + 0.114 B, on the scale of the
# samples (0..255 for 8-bit images, 0..65535 for 16-bit ones), full range.
LUMA_WEIGHTS = (0.299, 0.587, 0.114)

# Pillow's pixel formats: the format each is converted to before it is compared (None: as it
# is), and the type of its samples, as the messages name it.
_MODES = {
    "1": ("L", "8-bit"),
    "L": (None, "8-bit"),
    "LA": ("L", "8-bit"),
    "La": ("L", "8-bit"),
    "P": ("RGB", "8-bit"),
    "PA": ("RGB", "8-bit"),
    "RGB": (None, "8-bit"),
    "RGBA": ("RGB", "8-bit"),
    "RGBa": ("RGB", "8-bit"),
    "RGBX": ("RGB", "8-bit"),
    "CMYK": ("RGB", "8-bit"),
    "YCbCr": ("RGB", "8-bit"),
    "I;16": (None, "16-bit"),
    "I;16L": (None, "16-bit"),
    "I;16B": (None, "16-bit"),
    "I;16N": (None, "16-bit"),
    "I": (None, "32-bit integer"),
    "F": (None, "32-bit floating-point"),
}

# The raw layouts in which Pillow's PNG and TIFF readers find colour, or grey with alpha, of
# 16 bits per channel, which they hand over at 8 bits: such files are read again at their full
# depth, in the pixel format of FFmpeg's given here.
_DEEP = ((re.compile(r"RGB[AXa]?;16[BLN]?"), "rgb48le"), (re.compile(r"LA;16[BLN]?"), "gray16le"))


class ImageError(Exception):
    """An image file that :func:`read` refuses: ``why`` says what is wrong with it."""

    def __init__(self, path, why):
        super().__init__(f"{path}: {why}")
        self.path, self.why = path, why


@dataclass
class ImageFile:
    samples: np.ndarray  # (H, W) for grey images, (H, W, 3) for colour ones
    sample_type: str  # "8-bit", "16-bit", "32-bit integer" or "32-bit floating-point"
    frames: int  # in the file; only the first is read
    orientation: int = 1  # the file's EXIF orientation (1: as stored); the samples are upright

    @property
    def colour(self):
        return self.samples.ndim == 3


def _deep_format(im):
    """The pixel format to read this opened image in when Pillow would read its 16 bits per
    channel at 8, else None."""
    for tile in im.tile:
        args = tile.args if isinstance(tile.args, tuple) else (tile.args,)
        if args and isinstance(args[0], str):
            for layout, pix_fmt in _DEEP:
                if layout.fullmatch(args[0]):
                    return pix_fmt
    return None


def _read_deep(path, pix_fmt):
    """The first frame of a PNG or TIFF of 16 bits per channel at its full depth, decoded by
    the FFmpeg libraries through PyAV: (H, W, 3) uint16 RGB for "rgb48le", (H, W) grey for
    "gray16le" (alpha dropped)."""
    try:
        import av
    except ImportError:
        raise ImageError(path, (
            "16 bits per channel, which Pillow reads at 8 bits only for this pixel format; "
            "reading it at its full depth needs PyAV, which is not installed "
            "(pip install 'vorlane[video]')")) from None
    try:
        with av.open(str(path)) as container:
            frame = next(container.decode(video=0))
            return frame.to_ndarray(format=pix_fmt)
    except (av.FFmpegError, StopIteration, ValueError) as e:
        raise ImageError(path, f"cannot read the image at 16 bits per channel: {e}") from None


# EXIF orientation 2 to 8 (how the stored rows and columns are to be shown) as the steps that
# turn the stored samples upright: a transpose first (swapping rows and columns), then the
# number of quarter turns clockwise, then a mirror of the columns.
_UPRIGHT = {2: (False, 0, True), 3: (False, 2, False), 4: (False, 2, True), 5: (True, 0, False),
            6: (False, 1, False), 7: (True, 2, False), 8: (False, 3, False)}
_ORIENTATION_TAG = 0x0112


def upright(samples, orientation):
    """The (H, W) or (H, W, C) samples of an image stored with EXIF ``orientation``, turned as
    it is meant to be shown (as Pillow's ``ImageOps.exif_transpose`` turns it)."""
    if orientation not in _UPRIGHT:
        return samples
    transpose, quarter_turns, mirror = _UPRIGHT[orientation]
    if transpose:
        samples = samples.swapaxes(0, 1)
    samples = np.rot90(samples, -quarter_turns)
    if mirror:
        samples = samples[:, ::-1]
    return np.ascontiguousarray(samples)


def read(path):
    """The samples of the first frame of an image file, upright, their type, the frames there
    are and the file's EXIF orientation.

    Alpha is dropped; palettes and CMYK become RGB; 16 bits per channel stay 16 bits; a file
    that carries an EXIF orientation (a photo taken sideways, say) is turned as it is meant to
    be shown. Raises :class:`ImageError` for a file of a pixel format that is not compared, and
    what Pillow raises for a file it cannot read (``PIL.UnidentifiedImageError``, ``OSError``,
    ...).
    """
    from PIL import Image

    with Image.open(path) as im:
        frames = getattr(im, "n_frames", 1)
        deep = _deep_format(im)  # from the raw layout, before anything loads the image
        orientation = im.getexif().get(_ORIENTATION_TAG, 1)
        if deep is not None:
            samples, sample_type = _read_deep(path, deep), "16-bit"
        else:
            im.load()
            if im.mode not in _MODES:
                raise ImageError(path, f"cannot compare images of Pillow's pixel format {im.mode}")
            target, sample_type = _MODES[im.mode]
            if target is not None:
                im = im.convert(target)
            samples = np.asarray(im)
    orientation = orientation if orientation in _UPRIGHT else 1  # 1, or not a known one
    return ImageFile(upright(samples, orientation), sample_type, frames, orientation)


# luma works through images of other types this many rows at a time, so that its float64
# temporaries stay in the cache (each pixel's value is the same either way; the times: "The
# command-line tool" in docs/benchmark-record.md). 8-bit and 16-bit ones go to the compiled
# helper, which holds no interpreter lock, so that the command's readers convert side by side.
_LUMA_BAND_ROWS = 64


def luma(samples):
    """BT.601 Y of (H, W, 3) samples, computed in float64 on their own scale, as float32."""
    out = np.empty(samples.shape[:-1], dtype=np.float32)
    flags = samples.flags
    if samples.dtype in (np.uint8, np.uint16) and flags.c_contiguous and flags.aligned and samples.dtype.isnative:
        _luma(samples, out, LUMA_WEIGHTS)
        return out
    wr, wg, wb = LUMA_WEIGHTS
    for top in range(0, samples.shape[0], _LUMA_BAND_ROWS):
        band = samples[top:top + _LUMA_BAND_ROWS]
        r, g, b = (band[..., i].astype(np.float64) for i in range(3))
        out[top:top + _LUMA_BAND_ROWS] = wr * r + wg * g + wb * b
    return out


def read_luma(path):
    """The plane of an image file that ``vorlane-ssim`` compares by default: a grey image's
    samples, or a colour image's :func:`luma`, as a C-contiguous float32 (H, W) array."""
    im = read(path)
    return np.ascontiguousarray(luma(im.samples) if im.colour else im.samples, dtype=np.float32)
