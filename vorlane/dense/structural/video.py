"""Decoded video frames as NumPy batches, for SSIM and MS-SSIM per frame.

:func:`frames` decodes a video file with PyAV (the FFmpeg libraries; ``pip install
'vorlane[video]'``) and yields its frames in batches, each plane as an ``(n, height, width)``
array, with the bit depth that gives their data range, ``2 ** bits - 1``:

- of YUV and grey video, the Y plane, or the Y, U and V planes, samples as stored
  (limited-range video is not expanded), or converted to the range asked for
  (``color_range``, as the command converts a distorted video to its reference's range);
- of YUV video, R, G and B (``planes="rgb"``), converted by FFmpeg's swscale, as ffmpeg
  converts them, with the frame's own matrix and range;
- of RGB video (``gbrp``, ``bgr0``, ``rgb24``, ``rgb48le``, ...), the BT.601 luma of its
  samples, full range (:func:`vorlane.dense.structural.image.luma`, as the command takes the
  luma of RGB images), or R, G and B as stored::

    from vorlane.dense.structural import ssim, video

    for ref, dist in zip(video.frames("ref.mp4"), video.frames("dist.mp4")):
        scores = ssim(ref.planes[0], dist.planes[0], data_range=2 ** ref.bits - 1)

Input that FFmpeg does not probe is read through the demuxer named (``format`` and
``options``: raw planar video, numbered image sequences), ``"-"`` is standard input, and
frames can be scaled on the way (``scale``); :class:`Still` reads an image as a video of one
frame in another video's pixel format.

These are the planes that ``vorlane-ssim`` scores, so the scores are the same bits. Each
batch also gives its frames' presentation times and whether each came damaged: decoding goes
on past damage as ffmpeg's does, a packet that fails to decode skipped.

:func:`compare` scores distorted videos against a reference as the command does, the
reference decoded once for all of them, and gives a :class:`Comparison` record for each.
"""

import os
from pathlib import Path
import re
from fractions import Fraction
from typing import NamedTuple

import numpy as np

from .image import luma

__all__ = ["Comparison", "Frames", "Still", "Video", "VideoError", "compare", "frames", "image_frame"]

# The name under which Video reads standard input.
STDIN = "-"

# The interpolations of swscale that frames can be scaled with (Video.scale_to).
SCALERS = ("lanczos", "bicubic", "bilinear")

# The planes that can be asked for: the luma alone; luma and both chroma planes; red, green
# and blue.
PLANES = {"y": 1, "yuv": 3, "rgb": 3}

# The colour ranges by FFmpeg's AVColorRange (0, unspecified, is not among them).
RANGES = {1: "limited", 2: "full"}
_RANGE_CODES = {name: code for code, name in RANGES.items()}

# The matrices of YUV by FFmpeg's AVColorSpace, as swscale takes them: untagged (2) is BT.601,
# its default.
MATRICES = {1: "BT.709", 2: "BT.601", 4: "FCC", 5: "BT.601", 6: "BT.601", 7: "SMPTE 240M",
            8: "YCgCo", 9: "BT.2020", 10: "BT.2020 constant-luminance"}

# Packed RGB pixel formats, such as rgb24, bgr0, bgra or rgb48le: the order of their samples
# in a pixel, its letters r, g, b, a or x (or 0) unused; then the bits per pixel and the byte
# order, which the VideoFormat tells as well.
_PACKED_RGB = re.compile(r"([rgbax0]{3,4})\d*(?:le|be)?")
# Planar RGB pixel formats, gbrp, gbrap and their deeper forms such as gbrp10le.
_PLANAR_RGB = re.compile(r"gbra?p\d*(?:le|be)?")
# The depths of FFmpeg's planar RGB formats, which YUV frames are converted to for their R, G
# and B: gbrp and gbrpNle.
_GBRP_BITS = (8, 9, 10, 12, 14, 16)


class VideoError(Exception):
    """A file that cannot be read as a video, or a frame that cannot be decoded: ``frame``
    is the number of frames decoded before it (None when the file could not be opened)."""

    def __init__(self, path, why, frame=None):
        super().__init__(f"{path}: {why}")
        self.path, self.why, self.frame = path, why, frame


class Frames(NamedTuple):
    start: int  # the index of the batch's first frame in the video
    planes: tuple  # per plane asked for, an (n, height, width) array
    bits: int  # of each sample: the data range is 2 ** bits - 1
    # Per frame, its presentation time in seconds from the video's first frame, exact
    # (pts * time_base as a Fraction).
    times: tuple = ()
    # Per frame, whether it came damaged: flagged corrupt by the decoder, or decoded from a
    # packet that the demuxer flagged corrupt.
    damaged: tuple = ()


def _reason(error):
    """An FFmpeg error's reason as the middle of a sentence: 'invalid data found when
    processing input'; any other exception (PyAV's own, on a damaged file) with its type,
    which says more than its message alone: 'IndexError: index out of range'."""
    why = getattr(error, "strerror", None)
    if not why:
        return f"{type(error).__name__}: {error}" if str(error) else type(error).__name__
    return why[:1].lower() + why[1:] if why[1:2].islower() else why


def _rgb_layout(fmt):
    """Where the R, G and B samples of frames of an RGB pixel format are: per channel, (plane,
    first sample of a row, samples from one pixel to the next); None for a format whose
    samples are not whole 8- or 16-bit integers of one depth (rgb565, x2rgb10, floats)."""
    comps = [c for c in fmt.components if not c.is_alpha]
    bits = {c.bits for c in comps}
    if len(comps) != 3 or len(bits) != 1 or max(bits) > 16:
        return None
    if _PLANAR_RGB.fullmatch(fmt.name):
        return [(c.plane, 0, 1) for c in comps]  # FFmpeg lists an RGB format's R, G, B in order
    packed = _PACKED_RGB.fullmatch(fmt.name)
    if packed is None or bits not in ({8}, {16}):
        return None
    letters = packed.group(1)
    if fmt.padded_bits_per_pixel != len(letters) * comps[0].bits:
        return None
    return [(0, letters.index(c), len(letters)) for c in "rgb"]


def _rgb_why(fmt, planes):
    """Why frames of an RGB pixel format cannot give these planes, or None."""
    if planes == "yuv":
        return (f"pixel format {fmt.name} is RGB: it has no Y, U and V planes (its luma is "
                "compared with --color y, its R, G and B with --color rgb)")
    if _rgb_layout(fmt) is None:
        return (f"pixel format {fmt.name} is RGB of samples not stored one to a byte or to "
                "two bytes (as rgb24, rgb48le and gbrp10le store them)")
    return None


def _layout(fmt, planes):
    """Why frames of this pixel format cannot give these planes, or None: RGB ones give their
    luma or R, G and B, YUV ones their Y, U and V planes, or R, G and B converted."""
    if fmt.has_palette or fmt.is_bayer:
        return f"pixel format {fmt.name} is of a palette or a Bayer mosaic, not YUV or RGB"
    if fmt.is_rgb:
        return _rgb_why(fmt, planes)
    comps = [c for c in fmt.components if not c.is_alpha][:PLANES[planes]]
    if len(comps) < PLANES[planes]:
        what = "colour to give R, G and B" if planes == "rgb" else "U and V planes"
        return f"pixel format {fmt.name} is grey: it has no {what}"
    if planes != "rgb" and len({c.plane for c in comps}) < len(comps):
        return (f"pixel format {fmt.name} interleaves its samples; planar formats (such as "
                "yuv420p) keep each plane apart")
    if len({c.bits for c in comps}) > 1 or comps[0].bits > 16:
        return f"pixel format {fmt.name} has samples of {comps[0].bits} bits"
    if planes == "rgb" and comps[0].bits not in _GBRP_BITS:
        return (f"pixel format {fmt.name} has samples of {comps[0].bits} bits, a depth of no "
                "planar RGB format to convert it to")
    return None


def _kind(fmt):
    """"rgb", "grey" or "yuv": what the samples of a pixel format are."""
    if fmt.is_rgb:
        return "rgb"
    return "grey" if len([c for c in fmt.components if not c.is_alpha]) == 1 else "yuv"


def _range(fmt, code, untagged):
    """The range, "full" or "limited", in which swscale (and so ffmpeg) takes samples of this
    pixel format tagged with this AVColorRange code: RGB and the yuvj formats are full range
    whatever the tag; the others as tagged, or ``untagged`` when they are not."""
    if fmt.is_rgb or fmt.name.startswith("yuvj"):
        return "full"
    return RANGES.get(code, untagged)


def _stored(fmt):
    """The NumPy dtype of the samples of a pixel format, as stored."""
    bits = fmt.components[0].bits
    return np.dtype(f"{'>' if fmt.is_big_endian else '<'}u{1 + (bits > 8)}")


def _samples(frame, source, stored):
    """One plane of a frame, a 2-D view of its samples: ``source`` is where it is, as
    :meth:`Video._sources` gives it."""
    index, first, step, h, w = source
    rows = np.frombuffer(frame.planes[index], stored).reshape(h, -1)
    return rows[:, first:first + step * w:step]


# The pixel formats of image samples (grey (H, W) or colour (H, W, 3), as
# vorlane.dense.structural.image.read gives them), by their kind and bytes of a sample.
_IMAGE_FORMATS = {("u1", 2): "gray", ("u1", 3): "rgb24", ("u2", 2): "gray16le",
                  ("u2", 3): "rgb48le"}


def image_frame(samples):
    """An image's 8- or 16-bit samples as an ``av.VideoFrame`` (gray, rgb24, gray16le or
    rgb48le), for swscale to scale or convert; None for samples of other types (32-bit
    integers, floats), which swscale does not take as image samples."""
    import av

    name = _IMAGE_FORMATS.get((f"{samples.dtype.kind}{samples.dtype.itemsize}", samples.ndim))
    if name is None:
        return None
    native = np.ascontiguousarray(samples, samples.dtype.newbyteorder("="))
    return av.VideoFrame.from_ndarray(native, format=name)


def _estimated_frames(container, stream):
    """The frames of a stream whose container gives its duration and rate only."""
    if not container.duration or not stream.average_rate:
        return 0
    return round(container.duration / 1_000_000 * float(stream.average_rate))


class Video:
    """A video file opened for decoding its first video stream, batch by batch.

    ``width``, ``height``, ``bits`` and ``pix_fmt`` describe its frames as the file declares
    them, and every decoded frame is checked against them. ``kind`` says what its samples
    are ("yuv", "grey" or "rgb"), ``color_range`` ("full" or "limited") their range as the
    stream is tagged, or as its pixel format implies when it is not (see :func:`frames`),
    ``matrix`` the matrix of YUV video as tagged ("BT.709", "BT.601" when untagged, ...; None
    for grey and RGB video).
    ``frames`` is the count the container declares, or else the one its duration and frame
    rate give (0 when it tells neither): a number to show progress by, not the count decoding
    will find. ``format`` and ``options`` name the FFmpeg demuxer and its options, for input
    that is not probed (see :func:`frames`); ``path`` "-" reads standard input.
    """

    def __init__(self, path, *, threads=None, format=None, options=None):
        import av

        self._start(path, threads)
        # "-" is standard input, through FFmpeg's pipe protocol; it cannot be opened again.
        self._url = "pipe:0" if str(path) == STDIN else str(path)
        self._demuxer = {"format": format, "options": options or {}}
        try:
            self._container = av.open(self._url, **self._demuxer)
        except Exception as e:  # FFmpeg's errors, and whatever else a damaged file gives
            raise VideoError(path, f"not a video that FFmpeg can read ({_reason(e)})") from None
        try:
            if not self._container.streams.video:
                raise VideoError(path, "holds no video stream")
            stream = self._container.streams.video[0]
            ctx = stream.codec_context
            if ctx is None:  # PyAV's stream of a codec id FFmpeg has no decoder for
                raise VideoError(path, "its video stream is of a codec that FFmpeg does not "
                                       "know")
            ctx.thread_type = "AUTO"
            if threads is not None:
                ctx.thread_count = threads
            if ctx.format is None or not ctx.width:
                raise VideoError(path, "the size or pixel format of its video is unknown")
            self._stream = stream
            self._decode = self._packets_decoded()
        except BaseException:
            self._container.close()
            raise
        self._describe(ctx.format, ctx.width, ctx.height, ctx.color_range, ctx.colorspace)
        self.frames = stream.frames or _estimated_frames(self._container, stream)
        # The average frame rate the container gives (a Fraction), or None.
        self.rate = stream.average_rate or stream.guessed_rate or None
        self.time_base = stream.time_base

    def _start(self, path, threads):
        """The state of reading from the first frame on."""
        import av

        self.path = path
        self._done = False
        self._error = None
        self._decoded = 0
        self._first_pts = None
        # Packets that failed to decode and were skipped, and the reason of the first.
        self.skipped, self.skip_reason = 0, None
        # One swscale context for the conversions of all the frames, on the decoder's threads.
        self._reformatter = av.video.reformatter.VideoReformatter()
        self._sws_threads = threads or 0
        self._scale = None  # the swscale interpolation the frames are scaled with, if any

    def _describe(self, fmt, width, height, color_range, colorspace):
        """What the frames are, from their pixel format, size and AVColorRange and
        AVColorSpace codes."""
        self._coded = (width, height, fmt.name)  # as decoded, before any scaling
        self.pix_fmt = fmt.name
        self.bits = fmt.components[0].bits
        self.kind = _kind(fmt)
        self.color_range = _range(fmt, color_range, "limited")
        self.colorspace = colorspace
        self.matrix = None if self.kind != "yuv" else \
            MATRICES.get(colorspace, f"AVColorSpace {colorspace}")
        self._sized(width, height)

    def _sized(self, width, height):
        """Frames read at this size: the formats that give each plane's size."""
        import av

        self.width, self.height = width, height
        self._fmt = av.VideoFormat(self.pix_fmt, width, height)
        # What YUV frames are converted to for their R, G and B: planar RGB of their depth.
        rgb_name = "gbrp" if self.bits == 8 else f"gbrp{self.bits}le"
        self._rgb_fmt = None if self.kind == "rgb" or self.bits not in _GBRP_BITS else \
            av.VideoFormat(rgb_name, width, height)

    def scale_to(self, width, height, interpolation):
        """Read every frame scaled to this size by swscale, with this interpolation
        (SCALERS), each plane at its own size (the chroma of 4:2:0 at half of it), in the
        same pass as any conversion of its range or to RGB."""
        if interpolation not in SCALERS:
            raise ValueError(f"interpolation must be one of {SCALERS}, got {interpolation!r}.")
        self._scale = interpolation.upper()
        self._sized(width, height)

    def check(self, planes):
        """Raise VideoError when this video's frames have no such planes."""
        why = _layout(self._fmt, planes)
        if why is not None:
            raise VideoError(self.path, why)

    def _sources(self, planes):
        """The format whose frames the planes asked for are read from, and where each plane
        is in them: (plane index, first sample of a row, samples from one to the next,
        height, width); R, G and B for the luma of RGB frames."""
        if self.kind == "rgb" or planes == "rgb":
            fmt = self._fmt if self.kind == "rgb" else self._rgb_fmt
            return fmt, [(p, first, step, self.height, self.width)
                         for p, first, step in _rgb_layout(fmt)]
        comps = [c for c in self._fmt.components if not c.is_alpha][:PLANES[planes]]
        return self._fmt, [(c.plane, 0, 1, c.height, c.width) for c in comps]

    def plane_shapes(self, planes):
        """The (plane index in the frame read, height, width) of each of the planes asked
        for."""
        return [(p, h, w) for p, _, _, h, w in self._sources(planes)[1][:PLANES[planes]]]

    def _converted(self, frame, planes, color_range):
        """The frame to read the planes asked for from: the decoded frame, or its conversion by
        swscale to planar RGB (with its own matrix and range) or, of YUV frames, to
        ``color_range``, and its scaling (:meth:`scale_to`), in one pass. (swscale takes every
        grey sample as full range, whatever it is told.)"""
        scaled = {} if self._scale is None else {"width": self.width, "height": self.height}
        if planes == "rgb" and self.kind != "rgb":
            dst, fmt = "full", self._rgb_fmt.name
        elif color_range is not None and self.kind == "yuv":
            dst, fmt = color_range, frame.format.name.replace("yuvj", "yuv")
        else:
            dst, fmt = None, None  # asked for as decoded: the frame's range is not looked up
        src = None if dst is None else _range(frame.format, frame.color_range, self.color_range)
        if not scaled and (dst is None or planes != "rgb" and src == dst):
            return frame
        ranges = {} if dst is None else {"src_color_range": _RANGE_CODES[src],
                                         "dst_color_range": _RANGE_CODES[dst]}
        # Bicubic, ffmpeg's default swscale flags, unless scaled: where the scaler upsamples
        # the chroma (of 10-bit 4:2:0, say) it gives the samples that ffmpeg's conversion gives.
        return self._reformatter.reformat(
            frame, format=fmt, interpolation=self._scale or "BICUBIC",
            threads=self._sws_threads, **scaled, **ranges)

    def close(self):
        if self._container is not None:
            self._container.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _packets_decoded(self):
        """The stream's frames and whether each came damaged, decoded packet by packet: a
        packet that fails to decode (an FFmpeg error) is skipped and decoding goes on with
        the next, as ffmpeg does, the decoder concealing what was lost in the frames after.
        A demuxer that fails ends the stream there, the frames still in the decoder
        flushed."""
        import av

        corrupt = set()  # the pts of the packets the demuxer flagged corrupt
        packets = self._container.demux(self._stream)
        given, last = 0, None  # the frames given, and the pts of the last
        while True:
            try:
                # At the end, demux gives an empty packet, which flushes the decoder.
                packet = next(packets, None)
                if packet is None:
                    return
            except av.FFmpegError as e:
                self._skip(e)
                packet = None  # the decoder is flushed, and the stream ends
            if packet is not None and packet.is_corrupt and packet.pts is not None:
                corrupt.add(packet.pts)
            try:
                got = self._stream.decode(packet)
            except av.FFmpegError as e:
                if packet is not None and packet.size:
                    self._skip(e, packet.size)
                    continue
                # PyAV raises while a decoder is flushed without giving the frames it
                # still holds (up to one per frame thread): they are decoded again, after
                # the last one given (which frames without times cannot tell, nor standard
                # input, which is read once).
                if given and last is None or self._url == "pipe:0":
                    self._skip(e)
                else:
                    yield from self._decoded_again(last, corrupt)
                return
            for frame in got:
                given, last = given + 1, frame.pts
                yield frame, frame.is_corrupt or frame.pts in corrupt
            if packet is None:
                return

    def _decoded_again(self, after, corrupt):
        """The frames after the one of pts ``after`` (None: all), decoded again on one
        thread, from the key frame at or before it: a packet that fails to decode is
        skipped, as are the frames before the one of pts ``after``."""
        import av

        with av.open(self._url, **self._demuxer) as container:
            stream = container.streams.video[0]
            stream.codec_context.thread_count = 1
            if after is not None:
                container.seek(after, stream=stream, backward=True)
            for packet in container.demux(stream):
                try:
                    got = packet.decode()
                except av.FFmpegError as e:
                    if after is None or packet.pts is None or packet.pts > after:
                        self._skip(e)
                    continue
                for frame in got:
                    if after is None or frame.pts > after:
                        yield frame, frame.is_corrupt or frame.pts in corrupt

    def _skip(self, error, size=None):
        """Count a packet that failed to decode (of ``size`` bytes), or a demuxer that failed.
        Of raw video, the rawvideo decoder fails only on a packet short of a frame: the end
        of a file that is not a whole number of frames of the size and format it was given."""
        self.skipped += 1
        if self.skip_reason is None and size is not None and \
                self._demuxer["format"] == "rawvideo":
            self.skip_reason = (f"{size} bytes at the end, short of a frame of "
                                f"{self.width}x{self.height} {self.pix_fmt}")
        self.skip_reason = self.skip_reason or _reason(error)

    def _next_frame(self):
        """The next decoded frame, its time and whether it came damaged, or None at the end;
        VideoError when it cannot be decoded."""
        try:
            got = next(self._decode, None)
        except Exception as e:  # PyAV's own errors, and whatever else a damaged stream gives
            raise VideoError(self.path, f"cannot decode frame {self._decoded} ({_reason(e)})",
                             self._decoded) from None
        if got is None:
            if not self._decoded and self.skipped:
                raise VideoError(self.path, f"no frame could be decoded ({self.skip_reason})",
                                 0)
            return None
        frame, damaged = got
        if (frame.width, frame.height, frame.format.name) != self._coded:
            width, height, pix_fmt = self._coded
            raise VideoError(self.path, (
                f"frame {self._decoded} is {frame.width}x{frame.height} {frame.format.name}, "
                f"the video starts as {width}x{height} {pix_fmt}"), self._decoded)
        return frame, self._time(frame.pts), damaged

    def _time(self, pts):
        """A frame's presentation time from the first frame's, in seconds, exact; a frame
        without one is taken to follow the frame before at the average rate."""
        if pts is None:
            return Fraction(self._decoded) / self.rate if self.rate else Fraction(
                self._decoded)
        if self._first_pts is None:
            self._first_pts = pts
        return (pts - self._first_pts) * self.time_base

    def read_batch(self, count, planes="y", dtype=None, color_range=None):
        """The next batch of up to ``count`` frames as :class:`Frames`, or None after the last.

        A packet that fails to decode is skipped (``skipped`` counts them); a frame that
        cannot be read (PyAV's own error, or a frame of another size or pixel format) ends
        the batch before it, and the next call raises its :class:`VideoError`. ``dtype``
        converts the samples (for example to float32, exactly for every bit depth up to 16);
        ``planes`` and ``color_range`` are those of :func:`frames`.
        """
        if self._error is not None:
            raise self._error
        if self._done:
            return None
        fmt, sources = self._sources(planes)
        stored = _stored(fmt)
        as_luma = self.kind == "rgb" and planes == "y"
        if dtype is None:
            dtype = np.float32 if as_luma else stored
        out = [np.empty((count, h, w), dtype=dtype) for _, h, w in self.plane_shapes(planes)]
        start, n = self._decoded, 0
        times, damaged = [], []
        while n < count:
            try:
                got = self._next_frame()
            except VideoError as e:
                self._error = e
                break
            if got is None:
                self._done = True
                break
            frame, time, hurt = got
            times.append(time)
            damaged.append(hurt)
            frame = self._converted(frame, planes, color_range)
            if as_luma:
                samples = [_samples(frame, src, stored) for src in sources]
                np.copyto(out[0][n], luma(np.stack(samples, axis=-1)), casting="unsafe")
            else:
                for batch, src in zip(out, sources):
                    np.copyto(batch[n], _samples(frame, src, stored), casting="unsafe")
            n += 1
            self._decoded += 1
        if n == 0:
            if self._error is not None:
                raise self._error
            return None
        return Frames(start, tuple(a[:n] for a in out), self.bits, tuple(times), tuple(damaged))


# The matrices that PyAV's swscale converts RGB to YUV with, its SWS_CS codes by FFmpeg's
# AVColorSpace: untagged (2) is swscale's default, BT.601.
_SWS_MATRICES = {1: 1, 2: None, 4: 4, 5: 5, 6: 5, 7: 7}


class Still(Video):
    """One image read as a video of one frame, in the pixel format of a video ``like`` (its
    matrix and range), so that its planes are read as that video's are: the image's frame
    (:func:`image_frame`) converted by swscale as ffmpeg converts an image it encodes into
    such a video. With ``planes="rgb"`` against YUV video, the image keeps its R, G and B.
    ``width`` and ``height`` scale it in the same pass, with ``interpolation`` (SCALERS);
    without them, conversions use bicubic, ffmpeg's default. Its rate, time base and count of
    frames are the video's.
    """

    def __init__(self, path, frame, like, planes, width=None, height=None, interpolation=None):
        self._start(path, None)
        self._container = None
        if planes == "rgb" and like.kind != "rgb":
            fmt, color_range, colorspace = frame.format.name, 2, 2
        else:
            fmt, colorspace = like.pix_fmt, like.colorspace
            color_range = _RANGE_CODES[like.color_range]
        if like.kind == "yuv" and fmt == like.pix_fmt and colorspace not in _SWS_MATRICES:
            raise VideoError(path, (
                f"cannot be converted to the {like.matrix} matrix of {like.path} (PyAV's "
                "swscale converts to BT.601, BT.709, FCC and SMPTE 240M): --color rgb "
                "compares it with the video converted to RGB"))
        scaled = {} if width is None else {"width": width, "height": height}
        if fmt != frame.format.name or scaled:
            frame = self._reformatter.reformat(
                frame, format=fmt, dst_colorspace=_SWS_MATRICES.get(colorspace),
                dst_color_range=color_range, interpolation=(interpolation or "bicubic").upper(),
                **scaled)
        self._describe(frame.format, frame.width, frame.height, color_range, colorspace)
        # Scored beside each of the video's frames: it gives as many.
        self.frames, self.rate, self.time_base = like.frames, like.rate, like.time_base
        self._decode = iter([(frame, False)])


def frames(path, *, planes="y", batch=32, dtype=None, threads=None, color_range=None,
           format=None, options=None, scale=None):
    """Yield the frames of a video file in batches of ``batch`` (the last may be shorter).

    Parameters
    ----------
    path : str or os.PathLike
        Any container and codec the FFmpeg libraries decode; the first video stream is read.
        ``"-"`` reads standard input (once: a packet PyAV fails on at the end is skipped
        there, where a file is decoded again).
    format, options : str and dict, optional
        The FFmpeg demuxer and its options (``av.open``'s), for input that is not probed:
        ``format="rawvideo", options={"video_size": "64x48", "pixel_format": "yuv420p",
        "framerate": "25"}`` for raw planar video; ``format="image2"`` for numbered images
        (``frames/%04d.png``).
    planes : {"y", "yuv", "rgb"}
        Of YUV (and grey) video: the Y plane alone, or Y, U and V, each at its own
        resolution, as stored; or R, G and B, converted by FFmpeg's swscale to planar RGB of
        the same bit depth, full range, with the frame's own matrix (BT.601, BT.709, BT.2020,
        ... as tagged; BT.601 when untagged) and range. Of RGB video: the BT.601 luma of the
        samples (:func:`vorlane.dense.structural.image.luma`, float32), or R, G and B as
        stored.
    batch : int
        Frames per batch.
    dtype : numpy dtype, optional
        The dtype of the arrays; by default the samples as stored (uint8 up to 8 bits,
        uint16 above), float32 for the luma of RGB video.
    threads : int, optional
        The decoder's threads (and swscale's); by default as many as FFmpeg chooses.
    scale : (width, height, interpolation), optional
        Scale every frame to this size with swscale (interpolation one of SCALERS:
        "lanczos", "bicubic", "bilinear"), as ``ffmpeg -vf scale=W:H:flags=...`` does.
    color_range : {None, "full", "limited"}
        Of the Y, U and V planes of YUV video: the range to give them in. Frames in the
        other range are converted by swscale, frame by frame (the yuvj formats become their
        yuv forms); by default, and for grey and RGB video, the samples are given in their own
        range.
        A frame's range is its tag, or when it has none the stream's, or when neither has
        one its pixel format's: full for the yuvj formats, limited for the others, as
        swscale and ffmpeg take them (:attr:`Video.color_range`).

    Yields
    ------
    Frames
        ``start``, the index of the first frame of the batch; ``planes``, a tuple of one
        ``(n, height, width)`` array per plane; ``bits``, the bit depth of the samples;
        ``times``, each frame's presentation time in seconds from the first frame's, as an
        exact :class:`fractions.Fraction`; ``damaged``, whether each frame came damaged (the
        decoder flagged it corrupt, or its packet was flagged corrupt by the demuxer).
        Damage is decoded past as ffmpeg does: a packet that fails to decode is skipped,
        so its frame is missing (its time shows the gap).

    Raises
    ------
    VideoError
        If the file is not a video, its frames have no such planes, no frame of it can be
        decoded, or a frame cannot be read (after the batches before it were yielded).
    """
    if planes not in PLANES:
        raise ValueError(f"planes must be one of {tuple(PLANES)}, got {planes!r}.")
    if color_range not in (None, *_RANGE_CODES):
        raise ValueError(f"color_range must be None or one of {tuple(_RANGE_CODES)}, got "
                         f"{color_range!r}.")
    with Video(path, threads=threads, format=format, options=options) as video:
        if scale is not None:
            video.scale_to(*scale)
        video.check(planes)
        while (got := video.read_batch(batch, planes, dtype, color_range)) is not None:
            yield got


def compare(reference, distorted, *, metrics=("ssim",), color="y", data_range=None,
            pair_by=None, shortest=False, strict=False, pool="mean", offset=0, start=0,
            frames=None, duration=None, scale=None, size=None, pix_fmt=None, rate=None,
            input_format=None, num_threads=None):
    """Score one or several distorted videos (or images) against a reference, frame by frame,
    as ``vorlane-ssim REFERENCE DISTORTED ...`` does with the options of the same names: the
    same pairs, planes, pairing of frames and figures, bit for bit.

    Each pair is formed as the command forms it: two videos are compared frame by frame, a
    still image against a video with each of its frames, two images as one frame.

    The reference is decoded once: each of its batches is scored against every distorted
    video's frames it meets before it is dropped, each video decoded ahead on threads of
    its own.

    Parameters
    ----------
    reference : str or os.PathLike
        A video file, ``"-"`` (standard input), a numbered image sequence
        (``frames/%04d.png``), raw video (.yuv, .raw: give ``size``), or an image.
    distorted : str or os.PathLike, or a sequence of them
    metrics : str or sequence of str
        Any of "ssim", "ms_ssim" and "psnr" (PSNR in dB).
    color : {"y", "yuv", "rgb"}
        The planes compared, as the command's ``--color``: the Y plane (the luma of RGB
        video); Y, U and V, merged weighted by their pixels; R, G and B, converted with each
        video's matrix and range, their mean.
    data_range : float, optional
        By default ``2 ** bits - 1`` of the reference's bit depth.
    pair_by : {None, "index", "time"}
        How frames pair, as ``--pair-by``; by default by index, refusing videos of different
        frame rates, and by presentation time from where either lost frames on.
    shortest : bool
        Score the frames in common where one video is longer, instead of failing the pair.
    strict : bool
        Fail a pair whose frames came damaged (by default decoded past, as ffmpeg does, and
        noted).
    pool : str
        The figure of the frames given as each metric's headline (``ssim``, ...): "mean",
        "harmonic_mean", "min", "max", "p1", "p5", "p10" or "p25".
    offset : int
        Drop the distorted video's first ``offset`` frames before pairing (a negative one:
        the reference's), as ``--offset``.
    start, duration : int, float, Fraction or str
        Score from the reference's frame ``start`` (after the offset), ``duration`` of them
        (by default to the end), as ``--start`` and ``--duration``: an int counts frames, a
        float or Fraction is seconds (a float as its shortest decimal: 0.1 is 1/10), a
        string is the command's ("10" frames, "2.5s" seconds).
    frames : int, optional
        Score this many reference frames from ``start`` (as ``--frames``; not with
        ``duration``).
    scale : {None, "lanczos", "bicubic", "bilinear"}
        Scale the distorted images or frames to the reference's size with swscale, as
        ``--scale``; by default different sizes fail the pair.
    size, pix_fmt, rate : optional
        Of raw video: its (width, height) or "WxH", its FFmpeg pixel format (default
        "yuv420p"), its frames per second (int, Fraction or text such as "30000/1001",
        default 25; also of image sequences), as ``--size``, ``--pix-fmt``, ``--rate``.
    input_format : str, optional
        The FFmpeg format of standard input ("nut", "y4m", "rawvideo" with ``size``, ...);
        by default probed.
    num_threads : int, optional
        All the threads of the run, decoders included; by default every CPU.

    Returns
    -------
    Comparison, or a list of them
        One record per distorted file (a list for a sequence, in its order), picklable:
        ``frames``, per-frame float64 arrays ``scores`` ({metric: array}) and ``planes``
        ({plane: {metric: array}}, None for ``color="y"``), ``times``, ``distorted_frames``,
        ``damaged``, ``pooled`` ({metric: {pool: figure}}), the headlines ``ssim``,
        ``ms_ssim`` and ``psnr``, ``notes`` and ``error``.

    A file that cannot be compared does not raise: its record's ``error`` is the
    InputError whose text is the command's line for it (with the frames scored before it,
    if any), and the other pairs are scored. A reference that cannot be read gives every
    record its error. Arguments out of their domain raise ValueError (or TypeError).
    """
    from ._arguments import thread_count

    single = isinstance(distorted, (str, os.PathLike))
    paths = [distorted] if single else list(distorted)
    if not paths:
        raise ValueError("distorted must be a path or a sequence of at least one path.")
    settings, inputs = checked_options(
        [reference, *paths], metrics=metrics, color=color, data_range=data_range,
        pair_by=pair_by, shortest=shortest, strict=strict, pool=pool, offset=offset,
        start=start, frames=frames, duration=duration, scale=scale, size=size,
        pix_fmt=pix_fmt, rate=rate, input_format=input_format)
    records = compared(reference, paths, settings, inputs, thread_count(num_threads))
    return records[0] if single else records


def compared(reference, paths, settings, inputs, threads):
    """The records of a reference and each distorted path, paired as the command pairs them
    (two images, two videos, or a still image and a video), read with ``inputs`` and scored
    with ``settings`` on ``threads``; the videos of one reference are scored together.
    Without Pillow every file is taken for a video."""
    from ._cli.cluster import scored_group
    from ._cli.pairing import image_suffixes, pair_files, scored_together

    try:
        from PIL import Image
    except ImportError:
        Image = None
    suffixes = frozenset() if Image is None else image_suffixes(Image)
    pairs = [pair_files(Path(reference), Path(p), suffixes, Image) for p in paths]
    for pair in pairs:
        pair.inputs = inputs
    return [record for group in scored_together(pairs)
            for record in scored_group(group, settings, threads, {})]


def checked_options(given, *, metrics=("ssim",), color="y", data_range=None, pair_by=None,
                    shortest=False, strict=False, pool="mean", offset=0, start=0, frames=None,
                    duration=None, scale=None, size=None, pix_fmt=None, rate=None,
                    input_format=None):
    """The Settings and Inputs of :func:`compare`'s options for the paths ``given``, each
    checked: ValueError (or TypeError) for one out of its domain. The metrics are put in the
    command's order."""
    from ._arguments import finite
    from ._cli.inputs import checked_inputs
    from ._cli.scoring import METRICS, POOLS, Settings
    from ._cli.timing import PAIR_BY, checked_window
    from ._cli.videos import PLANE_NAMES
    from ._metrics import ssim_constants

    names = (metrics,) if isinstance(metrics, str) else tuple(metrics)
    if not names or any(not isinstance(m, str) or m not in METRICS for m in names):
        raise ValueError(f"metrics must be some of {tuple(METRICS)}, got {metrics!r}.")
    for value, name, choices in ((color, "color", tuple(PLANE_NAMES)), (pool, "pool", POOLS),
                                 (pair_by, "pair_by", (None, *PAIR_BY))):
        if not ((value is None or isinstance(value, str)) and value in choices):
            raise ValueError(f"{name} must be one of {choices}, got {value!r}.")
    if data_range is not None:
        data_range = finite(data_range, "data_range", positive=True)
        ssim_constants(data_range)
    window = checked_window(offset, start, frames, duration)
    inputs = checked_inputs([Path(p) for p in given], scale, size, pix_fmt, rate, input_format)
    return Settings(color, tuple(m for m in METRICS if m in names), data_range, pool,
                    pair_by, bool(shortest), bool(strict), window), inputs


def __getattr__(name):
    # The record of compare, from the command's code that fills it (loaded when asked for).
    if name == "Comparison":
        from ._cli.scoring import Comparison

        return Comparison
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
