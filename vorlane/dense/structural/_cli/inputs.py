"""Inputs that are not files whose container FFmpeg probes: raw planar video (--size,
--pix-fmt, --rate), standard input ("-", --input-format), numbered image sequences
(frames/%04d.png); a still image paired with a video; and the scaling of the distorted side
to the reference's size (--scale)."""

import argparse
import itertools
import re
from dataclasses import dataclass
from fractions import Fraction

import numpy as np

from ..video import SCALERS, STDIN, Frames, Still, VideoError, image_frame
from .errors import InputError
from .images import read_image, scale_note, size_text

# The suffixes of raw planar video, read with FFmpeg's rawvideo demuxer.
RAW_SUFFIXES = frozenset({".yuv", ".raw"})

# The frame rate of raw video and image sequences without --rate, as FFmpeg's demuxers take.
DEFAULT_RATE = "25"

# The pixel format of raw video without --pix-fmt, as FFmpeg's rawvideo demuxer takes.
DEFAULT_PIX_FMT = "yuv420p"

# --input-format names that are not FFmpeg's own.
FORMAT_ALIASES = {"y4m": "yuv4mpegpipe"}

# A file name numbered as FFmpeg's image2 demuxer reads a sequence: %d, or %0Nd (%Nd).
_NUMBERED = re.compile(r"%0?\d*d")


@dataclass
class Inputs:
    """The command's options that say how to read its inputs, for every pair."""

    size: tuple | None = None  # --size (width, height) of raw video
    pix_fmt: str | None = None  # --pix-fmt of raw video
    rate: str = DEFAULT_RATE  # --rate of raw video and image sequences
    input_format: str | None = None  # --input-format of standard input
    scale: str | None = None  # --scale: the interpolation of the distorted side, or None


def is_stdin(path):
    return str(path) == STDIN


def is_sequence(path):
    """Whether a name is read as a numbered image sequence: it has %d or %0Nd (after %%
    escapes are taken out) and no file of that very name exists."""
    return bool(_NUMBERED.search(path.name.replace("%%", ""))) and not path.exists()


def demuxer(path, inputs):
    """The FFmpeg demuxer and its options that read this input: (None, None) to let FFmpeg
    probe it. Raw video without --size is an InputError, its frames having no size to
    split them by."""
    if is_sequence(path):
        return "image2", {"framerate": inputs.rate}
    raw = path.suffix.lower() in RAW_SUFFIXES and not is_stdin(path)
    fmt = inputs.input_format if is_stdin(path) else ("rawvideo" if raw else None)
    if fmt != "rawvideo":
        return fmt, None
    if inputs.size is None:
        raise InputError(path, (
            f"raw video has no header to give its frame size: pass --size WxH (and --pix-fmt, "
            f"default {DEFAULT_PIX_FMT}; --rate, default {DEFAULT_RATE})"))
    return "rawvideo", {"video_size": size_text(*inputs.size),
                        "pixel_format": inputs.pix_fmt or DEFAULT_PIX_FMT,
                        "framerate": inputs.rate}


def scale_dist(pair, ref, dist):
    """Scale a distorted video (or Still) to the reference's size with --scale; the notes
    that say so. Videos of one size, or without --scale, are left (the size check refuses
    those that differ)."""
    interpolation = pair.inputs.scale
    if interpolation is None or (ref.width, ref.height) == (dist.width, dist.height):
        return []
    note = scale_note(pair.dist, dist.width, dist.height, ref.width, ref.height, interpolation)
    dist.scale_to(ref.width, ref.height, interpolation)
    return [note]


def still(path, video, planes, scale_to=None):
    """A still image as a :class:`Still` in the video's pixel format, and the notes of its
    conversion; ``scale_to`` (width, height, interpolation) scales it to that size where
    its own differs. An InputError when it cannot be read or converted."""
    from PIL import Image

    image, notes = read_image(path, Image)
    frame = image_frame(image.samples)
    if frame is None:
        raise InputError(path, (
            f"{image.sample_type} samples: a still image is compared with a video's frames "
            "as swscale converts it, which takes 8- and 16-bit samples"))
    scaled = scale_to is not None and (frame.width, frame.height) != scale_to[:2]
    try:
        got = Still(path, frame, video, planes, *(scale_to if scaled else ()))
    except VideoError as e:
        raise InputError(path, e.why) from None
    if got.kind in ("yuv", "grey") and got.pix_fmt != frame.format.name:
        how = f" ({got.matrix} matrix, {got.color_range} range)" if got.kind == "yuv" else ""
        notes.append(f"{path}: converted by swscale to {got.pix_fmt}{how}, the pixel format "
                     f"of {video.path}, whose planes it is compared with")
    if scaled:
        notes.append(scale_note(path, frame.width, frame.height, *scale_to))
    return got, notes


def open_still_pair(pair, video, planes):
    """The reference and the distorted of a pair of a still image (``pair.still`` says which)
    and an open video, and the notes about the still: a distorted still is scaled to the
    reference's size with --scale (a distorted video is scaled by :func:`scale_dist`)."""
    if pair.still == "ref":
        image, notes = still(pair.ref, video, planes)
        return image, video, notes
    scale = pair.inputs.scale
    image, notes = still(pair.dist, video, planes,
                         None if scale is None else (video.width, video.height, scale))
    return video, image, notes


def beside_still(image, batches, planes):
    """The batches of a video and, beside each, the still image's one frame as many times
    (with the video's times), as two generators read from the video's batches once."""
    one = image.read_batch(1, planes, np.float32).planes
    mine, theirs = itertools.tee(batches)

    def repeated():
        for batch in mine:
            n = len(batch.times)
            yield Frames(batch.start, tuple(np.repeat(p, n, axis=0) for p in one), image.bits,
                         batch.times, (False,) * n)

    def video():
        try:
            yield from theirs
        finally:
            batches.close()

    return repeated(), video()


def _size(value, option):
    """--size WxH (or, given to the functions, a (width, height) pair): two positive
    integers."""
    match = re.fullmatch(r"([1-9]\d*)[xX]([1-9]\d*)", value.strip()) \
        if isinstance(value, str) else None
    if match is not None:
        return int(match[1]), int(match[2])
    if isinstance(value, tuple) and len(value) == 2 and all(
            type(v) is int and v > 0 for v in value):
        return value
    raise ValueError(f"{option} takes WIDTHxHEIGHT in pixels, such as 1920x1080, got "
                     f"{value!r}.")


def _pix_fmt(text, option):
    """--pix-fmt: a pixel format FFmpeg knows."""
    import av

    try:
        av.VideoFormat(text)
    except (ValueError, TypeError):
        raise ValueError(f"{option} {text!r} is not a pixel format FFmpeg knows (such as "
                         "yuv420p, yuv422p10le, gray, rgb24).") from None
    return text


def _rate(value, option):
    """--rate: frames per second, a positive number or fraction (30000/1001), as FFmpeg's
    demuxers take it; the functions take an int or Fraction too, written as its text."""
    text = str(value).strip() if isinstance(value, (str, int, Fraction)) \
        and not isinstance(value, bool) else None
    try:
        rate = Fraction(text)
    except (TypeError, ValueError, ZeroDivisionError):
        rate = None
    if rate is None or rate <= 0:
        raise ValueError(f"{option} takes frames per second, such as 25 or 30000/1001, got "
                         f"{value!r}.")
    return text


def _input_format(text, option):
    """--input-format: an FFmpeg demuxer's name (or y4m)."""
    import av

    name = FORMAT_ALIASES.get(text, text)
    try:
        ok = av.ContainerFormat(name).is_input
    except (ValueError, KeyError, TypeError):
        ok = False
    if not ok:
        raise ValueError(f"{option} {text!r} is not a format FFmpeg reads (such as nut, "
                         "matroska, rawvideo, y4m).")
    return name


def _arg(check, option):
    """The argparse type of an option: ``check``'s ValueError is the command-line error."""
    def parse(text):
        try:
            return check(text, option)
        except ValueError as e:
            raise argparse.ArgumentError(None, str(e)) from None
    return parse


size_arg = _arg(_size, "--size")
pix_fmt_arg = _arg(_pix_fmt, "--pix-fmt")
rate_arg = _arg(_rate, "--rate")
input_format_arg = _arg(_input_format, "--input-format")


def _stdin_refused(given, inputs, name):
    """What is asked of standard input among the inputs ``given`` that cannot be done, or
    None; ``name`` gives an option's name for the messages."""
    sides = [p for p in given if is_stdin(p)]
    if len(sides) > 1:
        return "standard input (-) can be read by one side of the pair only"
    if inputs.input_format is not None and not sides:
        return f"{name('input_format')} says how to read standard input (-), which is not given"
    return None


def _raw_refused(given, inputs, raw, name):
    """Why --size and --pix-fmt cannot be given, where no raw video is among the inputs
    ``given`` (``raw``: where there may be, as in folders), or None."""
    raw = raw or inputs.input_format == "rawvideo" and any(is_stdin(p) for p in given) or any(
        p.suffix.lower() in RAW_SUFFIXES for p in given)
    if (inputs.size or inputs.pix_fmt) and not raw:
        return (f"{name('size')} and {name('pix_fmt')} describe raw video (.yuv, .raw, or - "
                f"with {name('input_format')} rawvideo), which is not given; {name('scale')} "
                "scales the distorted to the reference")
    return None


def checked_inputs(given, scale=None, size=None, pix_fmt=None, rate=None, input_format=None):
    """The Inputs of the functions' options of these names for the paths ``given``, each
    checked as the command checks its options: ValueError for one out of its domain."""
    if scale is not None and scale not in SCALERS:
        raise ValueError(f"scale must be None or one of {SCALERS}, got {scale!r}.")
    inputs = Inputs(
        None if size is None else _size(size, "size"),
        None if pix_fmt is None else _pix_fmt(pix_fmt, "pix_fmt"),
        DEFAULT_RATE if rate is None else _rate(rate, "rate"),
        None if input_format is None else _input_format(input_format, "input_format"),
        scale)
    refused = _stdin_refused(given, inputs, str) or _raw_refused(given, inputs, False, str)
    if refused is not None:
        raise ValueError(refused + ".")
    return inputs


def inputs_of(args):
    """The Inputs of the command's options."""
    return Inputs(args.size, args.pix_fmt, args.rate, args.input_format, args.scale)


def check_inputs(args):
    """What the command line asks of its inputs that cannot be done, or None."""
    given = [p for p in (args.reference, *args.distorted) if p is not None]  # none with --pairs
    inputs = inputs_of(args)

    def name(option):
        return "--" + option.replace("_", "-")

    sides = any(is_stdin(p) for p in given)
    if refused := _stdin_refused(given, inputs, name):
        return refused
    if sides and args.maps is not None:
        return "--maps decodes a frame again, which standard input (-) cannot give"
    if sides and args.scheduler is not None:
        return "standard input (-) is this process's: --scheduler scores pairs on other processes"
    raw = any(p.is_dir() for p in given) or args.pairs is not None
    return _raw_refused(given, inputs, raw, name)
