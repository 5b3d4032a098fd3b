"""Reading image files with Pillow, colour images of 16 bits per channel with PyAV, and
making the two planes (or batches of channels) of a pair that the metrics compare."""

import re
from dataclasses import dataclass, field
from typing import NamedTuple

import numpy as np

from .errors import InputError, strerror

# BT.601 luma weights of R, G and B: Y = 0.299 R + 0.587 G + 0.114 B, on the scale of the
# samples (0..255 for 8-bit images, 0..65535 for 16-bit ones), full range.
LUMA_WEIGHTS = (0.299, 0.587, 0.114)

# The taps of the SSIM window (the metrics' default).
WIN_SIZE = 11


class SampleType(NamedTuple):
    name: str  # as the messages name it
    data_range: float | None  # None: the range cannot be told from the file


EIGHT_BIT = SampleType("8-bit", 255.0)
SIXTEEN_BIT = SampleType("16-bit", 65535.0)

# Pillow's pixel formats: the format each is converted to before it is compared (None: as it
# is), and the type of its samples.
_MODES = {
    "1": ("L", EIGHT_BIT),
    "L": (None, EIGHT_BIT),
    "LA": ("L", EIGHT_BIT),
    "La": ("L", EIGHT_BIT),
    "P": ("RGB", EIGHT_BIT),
    "PA": ("RGB", EIGHT_BIT),
    "RGB": (None, EIGHT_BIT),
    "RGBA": ("RGB", EIGHT_BIT),
    "RGBa": ("RGB", EIGHT_BIT),
    "RGBX": ("RGB", EIGHT_BIT),
    "CMYK": ("RGB", EIGHT_BIT),
    "YCbCr": ("RGB", EIGHT_BIT),
    "I;16": (None, SIXTEEN_BIT),
    "I;16L": (None, SIXTEEN_BIT),
    "I;16B": (None, SIXTEEN_BIT),
    "I;16N": (None, SIXTEEN_BIT),
    "I": (None, SampleType("32-bit integer", None)),
    "F": (None, SampleType("32-bit floating-point", None)),
}

# The raw layouts in which Pillow's PNG and TIFF readers find colour, or grey with alpha, of
# 16 bits per channel, which they hand over at 8 bits: such files are read again at their full
# depth, in the pixel format of FFmpeg's given here.
_DEEP = ((re.compile(r"RGB[AXa]?;16[BLN]?"), "rgb48le"), (re.compile(r"LA;16[BLN]?"), "gray16le"))


def _read_error(path, error, image_module):
    if isinstance(error, image_module.UnidentifiedImageError):
        why = "not an image that Pillow can read"
    elif isinstance(error, MemoryError):
        why = "not enough memory"
    elif isinstance(error, OSError) and error.strerror:
        why = strerror(error)
    else:
        why = str(error) or type(error).__name__
    return InputError(path, f"cannot read the image: {why}")


@dataclass
class ImageFile:
    samples: np.ndarray  # (H, W) for grey images, (H, W, 3) for colour ones
    sample_type: SampleType
    frames: int  # in the file; only the first is read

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


def read_deep(path, pix_fmt):
    """The first frame of a PNG or TIFF of 16 bits per channel at its full depth, decoded by
    the FFmpeg libraries through PyAV: (H, W, 3) uint16 RGB for "rgb48le", (H, W) grey for
    "gray16le" (alpha dropped)."""
    try:
        import av
    except ImportError:
        raise InputError(path, (
            "16 bits per channel, which Pillow reads at 8 bits only for this pixel format; "
            "reading it at its full depth needs PyAV, which is not installed "
            "(pip install 'vorlane[video]')")) from None
    try:
        with av.open(str(path)) as container:
            frame = next(container.decode(video=0))
            return frame.to_ndarray(format=pix_fmt)
    except (av.FFmpegError, StopIteration, ValueError) as e:
        raise InputError(path, f"cannot read the image at 16 bits per channel: {e}") from None


def read_image(path, image_module):
    """The samples of the first frame of an image file, their type, and the frames there are.

    Alpha is dropped; palettes and CMYK become RGB; 16 bits per channel stay 16 bits.
    """
    try:
        with image_module.open(path) as im:
            frames = getattr(im, "n_frames", 1)
            deep = _deep_format(im)
            if deep is not None:
                return ImageFile(read_deep(path, deep), SIXTEEN_BIT, frames)
            im.load()
            if im.mode not in _MODES:
                raise InputError(path, f"cannot compare images of Pillow's pixel format {im.mode}")
            target, sample_type = _MODES[im.mode]
            if target is not None:
                im = im.convert(target)
            samples = np.asarray(im)
    except InputError:
        raise
    except (OSError, ValueError, SyntaxError, EOFError, MemoryError,
            image_module.DecompressionBombError) as e:
        raise _read_error(path, e, image_module) from None
    return ImageFile(samples, sample_type, frames)


def luma(samples):
    """BT.601 Y of (H, W, 3) samples, computed in float64 on their own scale, as float32."""
    r, g, b = (samples[..., i].astype(np.float64) for i in range(3))
    wr, wg, wb = LUMA_WEIGHTS
    return (wr * r + wg * g + wb * b).astype(np.float32)


def size_text(width, height):
    return f"{width}x{height}"


def _size(a):
    return size_text(a.shape[1], a.shape[0])


@dataclass
class Prepared:
    x: np.ndarray  # (H, W) or, per channel, (C, H, W)
    y: np.ndarray
    data_range: float
    per_channel: bool
    notes: list = field(default_factory=list)  # about the files, one line each


def prepare(pair, color, data_range, image_module):
    """Read the two images of a pair and check that they can be compared."""
    if color not in ("y", "rgb"):
        raise InputError(pair.dist, f"--color {color} compares videos; images are compared "
                                    "with --color y or rgb")
    a = read_image(pair.ref, image_module)
    b = read_image(pair.dist, image_module)
    x, y = a.samples, b.samples
    if x.shape[:2] != y.shape[:2]:
        raise InputError(pair.dist, f"size {_size(y)} differs from the reference {pair.ref}, "
                                    f"{_size(x)} (width x height)")
    # Samples of different types are on different scales: no data range makes them agree.
    if a.sample_type != b.sample_type:
        raise InputError(pair.dist, (
            f"{b.sample_type.name} samples, but the reference {pair.ref} has "
            f"{a.sample_type.name} ones: samples of different types or bit depths are on "
            "different scales, with or without --data-range"))
    notes = []
    for path, image in ((pair.ref, a), (pair.dist, b)):
        if image.samples.dtype.kind == "f":
            bad = image.samples.size - np.count_nonzero(np.isfinite(image.samples))
            if bad:
                raise InputError(path, (
                    f"holds NaN or infinity ({bad} of its {image.samples.size} samples), "
                    "which SSIM cannot compare"))
        if image.frames > 1:
            notes.append(f"{path}: {image.frames} frames, only the first is compared")
    if data_range is None:
        data_range = a.sample_type.data_range
        if data_range is None:
            raise InputError(pair.ref, (
                f"{a.sample_type.name} samples, whose range cannot be told from the file; "
                "pass --data-range"))
    if min(x.shape[:2]) < WIN_SIZE:
        raise InputError(pair.ref,
                         f"{_size(x)} is smaller than the {WIN_SIZE}x{WIN_SIZE} window of SSIM")

    per_channel = color == "rgb" and (a.colour or b.colour)
    if per_channel:
        if a.colour != b.colour:
            grey, colour = (pair.ref, pair.dist) if b.colour else (pair.dist, pair.ref)
            raise InputError(grey, (
                f"grey, but {colour} is colour; --color rgb compares colour with colour "
                "(--color y compares the luma of one with the grey of the other)"))
        x, y = np.moveaxis(x, -1, 0), np.moveaxis(y, -1, 0)
    else:
        if a.colour:
            x = luma(x)
        if b.colour:
            y = luma(y)
    # The metrics would make the same float32 copies (every 8- and 16-bit sample converts
    # exactly, wider ones round the same way); made here, they are made on the reader's thread.
    x, y = (np.ascontiguousarray(a, dtype=np.float32) for a in (x, y))
    return Prepared(x, y, data_range, per_channel, notes)
