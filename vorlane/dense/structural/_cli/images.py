"""Making the two planes (or batches of channels) of an image pair that the metrics compare,
from the files as :mod:`vorlane.dense.structural.image` reads them."""

import contextlib
import threading
import warnings
from dataclasses import dataclass, field

import numpy as np

from .._arguments import dtype_range
from .._metrics import WIN_SIZE
from ..image import ImageError, luma, read
from ..video import image_frame
from .errors import InputError, strerror


# What Pillow raises for most files it cannot read, with a message that says why ("image
# file is truncated", "not a TIFF file"). Its decoders raise other exceptions on some damaged
# files too (TypeError, IndexError, NotImplementedError, struct.error, ...), whose messages
# alone do not say that the file is at fault ("index out of range"): those are named with
# their type.
_WORDED = (OSError, ValueError, SyntaxError, EOFError)


def _exception_text(error):
    """An exception as the end of a message: 'TypeError: Missing dimensions', 'struct.error:
    unpack requires a buffer of 4 bytes'."""
    kind = type(error)
    name = kind.__qualname__ if kind.__module__ == "builtins" else \
        f"{kind.__module__}.{kind.__qualname__}"
    return f"{name}: {error}" if str(error) else name


def _read_error(path, error, image_module):
    if isinstance(error, image_module.UnidentifiedImageError):
        why = "not an image that Pillow can read"
    elif isinstance(error, MemoryError):
        why = "not enough memory"
    elif isinstance(error, OSError) and error.strerror:
        why = strerror(error)
    elif isinstance(error, (*_WORDED, image_module.DecompressionBombError)):
        why = str(error) or type(error).__name__
    else:
        why = _exception_text(error)
    return InputError(path, f"cannot read the image: {why}")


class _Reading(threading.local):
    """The warnings given on this thread while it reads an image file; None while it reads
    none."""

    warned = None


_reading = _Reading()


@contextlib.contextmanager
def damage_noted():
    """While a run reads its images: each UserWarning raised on a thread that is reading one,
    Pillow's report of damage it read past and decoded all the same (corrupt EXIF data, a tag
    of the wrong count, an invalid APNG, an ICO of the wrong size, ...), is kept for the notes
    of that image, every time it is raised (Python would show a warning of the same text and
    place once); other warnings are shown as before. Entered on the run's thread before its
    readers start, and left after they end: Python's warning filters and ``showwarning`` are
    shared by all threads."""
    with warnings.catch_warnings():
        show = warnings.showwarning

        def keep(message, category, filename, lineno, file=None, line=None):
            if _reading.warned is not None and issubclass(category, UserWarning):
                _reading.warned.append(" ".join(str(message).split()))
            else:
                show(message, category, filename, lineno, file, line)

        warnings.filterwarnings("always", category=UserWarning, module=r"PIL\.")
        warnings.showwarning = keep
        yield


def read_image(path, image_module):
    """The image file as :func:`vorlane.dense.structural.image.read` reads it, and the notes
    of the damage Pillow warned of while reading it (under :func:`damage_noted`); what it
    cannot read is an InputError, whatever the decoder raised, so that the pair fails alone
    and the others are still scored."""
    _reading.warned = []
    try:
        image = read(path)
    except ImageError as e:
        raise InputError(path, e.why) from None
    except Exception as e:  # a decoder's failure on this file, of any type
        raise _read_error(path, e, image_module) from None
    finally:
        warned, _reading.warned = _reading.warned, None
    return image, [f"{path}: the decoder reported damage: {w}" for w in dict.fromkeys(warned)]


def scaled(path, image, width, height, interpolation):
    """An image's samples scaled to this size by swscale (through PyAV), as ffmpeg's scale
    filter scales them with these flags, so that an image pair and a video pair agree."""
    try:
        frame = image_frame(image.samples)
    except ImportError:
        raise InputError(path, "scaling needs PyAV, which is not installed (pip install "
                               "'vorlane[video]')") from None
    if frame is None:
        raise InputError(path, f"{image.sample_type} samples cannot be scaled: swscale takes "
                               "8- and 16-bit samples")
    out = frame.reformat(width=width, height=height, interpolation=interpolation.upper())
    return out.to_ndarray()


def scale_note(path, width, height, to_width, to_height, interpolation):
    return (f"{path}: scaled from {size_text(width, height)} to "
            f"{size_text(to_width, to_height)} ({interpolation})")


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
    a, notes = read_image(pair.ref, image_module)
    b, dist_notes = read_image(pair.dist, image_module)
    notes += dist_notes
    x, y = a.samples, b.samples
    if x.shape[:2] != y.shape[:2]:
        if pair.inputs.scale is None:
            raise InputError(pair.dist, (
                f"size {_size(y)} differs from the reference {pair.ref}, {_size(x)} (width x "
                "height; --scale scales the distorted to the reference's size)"))
        y = scaled(pair.dist, b, x.shape[1], x.shape[0], pair.inputs.scale)
        notes.append(scale_note(pair.dist, b.samples.shape[1], b.samples.shape[0],
                                x.shape[1], x.shape[0], pair.inputs.scale))
    # Samples of different types are on different scales: no data range makes them agree.
    if a.sample_type != b.sample_type:
        raise InputError(pair.dist, (
            f"{b.sample_type} samples, but the reference {pair.ref} has "
            f"{a.sample_type} ones: samples of different types or bit depths are on "
            "different scales, with or without --data-range"))
    for path, image in ((pair.ref, a), (pair.dist, b)):
        if image.samples.dtype.kind == "f":
            bad = image.samples.size - np.count_nonzero(np.isfinite(image.samples))
            if bad:
                raise InputError(path, (
                    f"holds NaN or infinity ({bad} of its {image.samples.size} samples), "
                    "which SSIM cannot compare"))
        if image.frames > 1:
            notes.append(f"{path}: {image.frames} frames, only the first is compared")
        if image.orientation != 1:
            notes.append(f"{path}: turned upright, as its EXIF orientation {image.orientation} asks")
    if data_range is None:
        # The range the metrics take from the samples' dtype: 255 for 8-bit, 65535 for 16-bit.
        data_range = dtype_range(x.dtype)
        if data_range is None:
            raise InputError(pair.ref, (
                f"{a.sample_type} samples, whose range cannot be told from the file; "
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
