"""The command line: its options, the run over the pairs, and the exit status."""

import argparse
import contextlib
import os
import signal
import sys
import threading
from pathlib import Path

import numpy as np

from .._arguments import finite, thread_count
from .._metrics import ms_ssim_min_side, ssim_constants
from ..image import LUMA_WEIGHTS
from ..video import SCALERS
from . import cluster
from .ahead import ahead
from .errors import InputError, shown, strerror
from .images import damage_noted, prepare
from .inputs import (DEFAULT_PIX_FMT, DEFAULT_RATE, check_inputs, input_format_arg, inputs_of,
                     is_sequence, is_stdin, pix_fmt_arg, rate_arg, size_arg)
from .maps import MAP_SUFFIXES, write_map
from .foreign import FOREIGN_OUTPUTS
from .pairing import (image_suffixes, listed_pairs, pair_files, pair_folders,
                      scored_together)
from .plots import write_plot
from .reports import COLOR_MODES, OUTPUTS, PER_FRAME_KINDS, summarise, write_per_frame
from .scoring import METRICS, POOLS, STRUCTURAL, Settings, record_of, score_images
from .timing import PAIR_BY, amount, window_of
from .videos import frame_planes, score_videos

# The outputs of --format: the command's own, then other tools' shapes.
FORMATS = {**OUTPUTS, **FOREIGN_OUTPUTS}

# The metrics computed without --metrics: the structural ones.
DEFAULT_METRICS = STRUCTURAL

# A progress bar of pairs is drawn for at least this many pairs, when standard error is a
# terminal; a video pair has a bar of its frames.
PROGRESS_MIN_PAIRS = 5


def _option(name, text, parse, kind, check):
    """An option's value: its text parsed as ``kind`` by ``parse``, then checked by the metrics'
    own check of the argument, whose refusal becomes the command-line error."""
    try:
        value = parse(text)
    except ValueError:
        raise argparse.ArgumentError(None, f"{name} must be {kind}, got {text!r}.") from None
    try:
        return check(value)
    except ValueError as e:
        raise argparse.ArgumentError(None, str(e)) from None


def data_range_arg(text):
    return _option("--data-range", text, float, "a number", _data_range_checked)


def _data_range_checked(value):
    L = finite(value, "--data-range", positive=True)
    try:
        ssim_constants(L)
    except ValueError:
        raise ValueError(f"--data-range {L!r} is too large: (k1 * data_range) ** 2 overflows "
                         "float64.") from None
    return L


def threads_arg(text):
    return _option("--threads", text, int, "an integer", lambda v: thread_count(v, "--threads"))


def _listed(option, choices, several, text):
    """A comma-separated list of some of ``choices``, returned in their order; ``several``
    says in the refusal how more than one is given."""
    names = [n.strip() for n in text.split(",")]
    if not text.strip() or any(n not in choices for n in names):
        raise argparse.ArgumentError(None, (
            f"{option} takes {', '.join(choices)} or {several}, got {text!r}."))
    return tuple(c for c in choices if c in names)


def metrics_arg(text):
    return _listed("--metrics", METRICS, "several of them separated by commas", text)


def maps_format_arg(text):
    return _listed("--maps-format", MAP_SUFFIXES, "both separated by a comma", text)


def per_frame_arg(text):
    path = Path(text)
    if path.suffix.lower() not in PER_FRAME_KINDS:
        raise argparse.ArgumentError(None, (
            f"--per-frame writes {' or '.join(PER_FRAME_KINDS)} files, got {text!r}."))
    return path


def offset_arg(text):
    return _option("--offset", text, int, "an integer", lambda v: v)


def frames_arg(text):
    return _option("--frames", text, int, "a positive integer", _positive("--frames"))


def _positive(option):
    """The check of an option's integer that it is 1 or more."""
    def check(value):
        if value < 1:
            raise ValueError(f"{option} must be a positive integer, got {value}.")
        return value
    return check


def _amount_arg(option, positive):
    """The parser of --start or --duration: frames, or seconds with an 's'."""
    def parse(text):
        try:
            return amount(option, text, positive)
        except ValueError as e:
            raise argparse.ArgumentError(None, str(e)) from None
    return parse


def _alignment_options(p):
    """The options that pick the frames of two videos compared."""
    g = p.add_argument_group(
        "frames compared, of every video pair",
        "N counts frames; Ns (10s, 2.5s) is seconds from the first frame kept")
    g.add_argument("--offset", type=offset_arg, default=0, metavar="N",
                   help="drop the distorted video's first N frames before pairing (a "
                        "negative N: the reference's), so that the first frames kept meet, "
                        "also paired by time")
    g.add_argument("--start", type=_amount_arg("--start", False), default=0, metavar="N|Ns",
                   help="score from the reference's frame N (after --offset), or from its "
                        "first frame at or after N seconds, each with the distorted frame it "
                        "meets")
    length = g.add_mutually_exclusive_group()
    length.add_argument("--frames", type=frames_arg, metavar="N",
                        help="score N reference frames from --start")
    length.add_argument("--duration", type=_amount_arg("--duration", True), metavar="N|Ns",
                        help="score N reference frames, or those of N seconds, from --start")


def _folder_options(p):
    """The options that pair files of two folders, or list the pairs."""
    g = p.add_argument_group("pairing the files of folders")
    g.add_argument("--recursive", action="store_true",
                   help="search the folders inside too, pairing files by their path "
                        "relative to each folder")
    g.add_argument("--ignore-case", action="store_true",
                   help="pair names whatever their case (IMG_3.PNG with img_3.png)")
    g.add_argument("--pairs", type=Path, metavar="FILE",
                   help="the pairs listed in this CSV or TSV file, a reference and a "
                        "distorted path a line (relative to its folder), instead of "
                        "REFERENCE and DISTORTED")


def make_parser(prog=None):
    wr, wg, wb = LUMA_WEIGHTS
    p = argparse.ArgumentParser(
        prog=prog,
        description=(
            "SSIM, MS-SSIM and PSNR of two images, of two videos frame by frame, or of two folders "
            "of them paired by name. A distorted file NAME.ext pairs with the reference of "
            "the same name before the extension (camera.png with camera.jpg), or with the "
            "reference whose name it starts with followed by '_', '-' or '.' (camera_blur.png "
            "with camera.png)."
        ),
        epilog=(
            f"Colour images are compared on BT.601 luma, Y = {wr} R + {wg} G + {wb} B on "
            "the scale of the samples (data range 255 for 8 bits, 65535 for 16), unless "
            "--color rgb. Videos (read with PyAV) are compared on the Y plane as decoded, "
            "limited range as it is, with the data range 2^bits - 1 of their bit depth, "
            "unless --color yuv; a distorted video of the other colour range (full: yuvj "
            "formats or tagged pc) is converted to the reference's first, with a note. "
            "--color rgb converts YUV video to RGB with its own matrix and range, as ffmpeg "
            "does; RGB video is compared on its luma, as images are, or with --color rgb per "
            "channel, and not against a YUV video under --color y. Their frames pair by "
            "index, those of videos of different frame rates by presentation time with "
            "--pair-by time; damage is decoded past, as ffmpeg does, and noted. MS-SSIM needs "
            f"images of at least {ms_ssim_min_side()} px per side; smaller pairs get SSIM "
            "only. Exit status: "
            "0 when every pair was scored, 1 when an input could not be compared, the "
            "scheduler of --scheduler cannot be reached or standard output cannot be "
            "written, 2 for a "
            "command-line error, 130 when interrupted, 143 when terminated (SIGTERM)."
        ),
    )
    p.add_argument("reference", type=Path, nargs="?",
                   help="the reference image or video, or a folder of them")
    p.add_argument("distorted", type=Path, nargs="*",
                   help="the distorted image or video, or a folder of them; or several "
                        "distorted files of one reference, the reference read once for all "
                        "videos")
    p.add_argument("--format", choices=tuple(FORMATS), default="table",
                   help="output on standard output (default: table; csv and json give a row "
                        "per frame of videos); ffmpeg gives the lines of ffmpeg's ssim and "
                        "psnr filters, vmaf-json, vmaf-xml and vmaf-csv libvmaf's output, "
                        "a pair after the other")
    p.add_argument("--color", choices=tuple(COLOR_MODES), default="y",
                   help="compare colour images and RGB videos on BT.601 luma Y (default) or "
                        "per channel R, G, B, averaged (rgb); YUV videos on their Y plane "
                        "(default), on Y, U and V weighted by their pixels (yuv), or on R, G, "
                        "B converted with each video's matrix and range (rgb)")
    p.add_argument("--metrics", type=metrics_arg, default=DEFAULT_METRICS, metavar="LIST",
                   help=f"the scores computed: any of {', '.join(METRICS)}, separated by "
                        f"commas (default: {','.join(DEFAULT_METRICS)}); SSIM and MS-SSIM "
                        "come in dB too")
    p.add_argument("--pool", choices=POOLS, default="mean",
                   help="the figure of a video pair's frame scores given as its score in "
                        "the table, its CSV row and JSON (default: mean; harmonic_mean as "
                        "libvmaf's, p1 to p25 percentiles); JSON and --per-frame give them "
                        "all")
    p.add_argument("--data-range", type=data_range_arg, metavar="L",
                   help="the range of the samples (default: from the bit depth, 255 or 65535 "
                        "for images, 2^bits - 1 for videos)")
    p.add_argument("--per-frame", type=per_frame_arg, metavar="FILE.csv",
                   help="write every frame's scores of the video pairs into this CSV or JSON "
                        "file")
    p.add_argument("--shortest", action="store_true",
                   help="score the frames two videos have in common, when one is longer, "
                        "instead of failing the pair")
    p.add_argument("--pair-by", choices=PAIR_BY,
                   help="pair the frames of two videos by index, or each reference frame "
                        "with the distorted frame on screen at its time (default: by index, "
                        "refusing videos of different frame rates)")
    p.add_argument("--plot", type=Path, metavar="FILE.png",
                   help="draw the scores per pair, or per frame of each video pair, into this "
                        "image (matplotlib)")
    p.add_argument("--maps", type=Path, metavar="DIR",
                   help="draw each pair's SSIM map beside its two images, whole and a crop "
                        "of the lowest SSIM, into a PNG in this folder (made if missing; for "
                        "a video pair, its frame of the lowest SSIM)")
    p.add_argument("--maps-format", type=maps_format_arg, metavar="LIST",
                   help="png (default), npy or png,npy: the files of --maps, the picture "
                        "and the SSIM map itself as a NumPy array")
    p.add_argument("--strict", action="store_true",
                   help="stop at the first pair that cannot be compared")
    p.add_argument("--threads", type=threads_arg, metavar="N",
                   help="threads of the run, at most the CPUs (default: all of them), "
                        "readers and decoders included")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="score the pairs as tasks of a Dask distributed cluster: the address "
                        "of its scheduler (tcp://HOST:PORT), or local for a LocalCluster of "
                        "processes on this machine that runs --threads tasks at once; the "
                        "output is the same")
    p.add_argument("--version", action=_Version, nargs=0, default=argparse.SUPPRESS,
                   help="show program's version number and exit")
    _alignment_options(p)
    _folder_options(p)
    _input_options(p)
    return p


def _check_positionals(parser, args):
    """A reference and one or more distorted inputs, or a list of pairs (--pairs) and none."""
    given = [a for a in (args.reference, *args.distorted) if a is not None]
    if args.pairs is not None and given:
        parser.error("--pairs FILE lists the pairs: give no reference or distorted with it")
    if args.pairs is None and len(given) < 2:
        parser.error("the following arguments are required: "
                     f"{'reference, ' * (not given)}distorted (or --pairs FILE)")


def _input_options(p):
    """The options that say how inputs other than probed files are read, and --scale."""
    g = p.add_argument_group(
        "raw video, standard input, image sequences, still images and scaling",
        "A .yuv or .raw file is raw planar video, described by --size and --pix-fmt; '-' "
        "reads a video from standard input (one side only), its format probed or given by "
        "--input-format; a name with %%d or %%04d that is no file is a numbered image sequence "
        "(frames/%%04d.png). A still image against a video is compared with each of its "
        "frames, converted by swscale to the video's pixel format (--color rgb: against the "
        "video in RGB).")
    g.add_argument("--size", type=size_arg, metavar="WxH",
                   help="the frame size of raw video (required for it)")
    g.add_argument("--pix-fmt", type=pix_fmt_arg, metavar="FMT",
                   help=f"the pixel format of raw video (default: {DEFAULT_PIX_FMT})")
    g.add_argument("--rate", type=rate_arg, default=DEFAULT_RATE, metavar="R",
                   help="the frames per second of raw video and image sequences (default: "
                        f"{DEFAULT_RATE})")
    g.add_argument("--input-format", type=input_format_arg, metavar="FMT",
                   help="the FFmpeg format of standard input (nut, matroska, y4m, rawvideo "
                        "with --size, ...; default: probed)")
    g.add_argument("--scale", nargs="?", const="lanczos", choices=SCALERS,
                   help="scale the distorted images or frames to the reference's size with "
                        "swscale (alone: lanczos; put it after the files, or write "
                        "--scale=KIND); without it, different sizes are refused")


class _Version(argparse.Action):
    """--version: prints the installed package's version and exits. The version is looked up
    only when asked for: reading the package metadata is a noticeable part of a run's
    start-up."""

    def __call__(self, parser, namespace, values, option_string=None):
        import importlib.metadata

        print(f"{parser.prog} {importlib.metadata.version('vorlane')}")
        parser.exit()


class OutputFailed(Exception):
    """Standard output cannot be written (``error``, the OSError): the run stops."""

    def __init__(self, error):
        super().__init__(error)
        self.error = error


def _silence(stream):
    """Point a standard stream's file descriptor at os.devnull: what is left in its buffer then
    goes nowhere when Python flushes it at exit, instead of failing there again ("Exception
    ignored while flushing sys.stdout", exit status 120), as the Python docs advise for a
    broken pipe."""
    try:
        fd = stream.fileno()
    except (OSError, ValueError):  # not a file of its own (a caller's stream), or closed
        return
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, fd)
    os.close(devnull)


class _Console:
    """Lines on standard output and standard error, each flushed at once, and written above
    the progress bars while there are any.

    Standard output that cannot be written (full, closed, its reader gone) raises
    OutputFailed; standard error that cannot be written, or that the process started without,
    loses its lines, there being nowhere to say so (the exit status still tells)."""

    def __init__(self, prog):
        self.prog = prog
        self.bars = []
        self.noted = set()

    def write(self, line, file):
        if file is None:  # the process started with this stream closed
            return
        line = shown(line)
        with self._writing(file):
            if self.bars:
                self.bars[0].write(line, file=file)
            else:
                print(line, file=file)
            file.flush()

    def flush(self, file):
        """Flush what others wrote (argparse's help and version)."""
        if file is not None:
            with self._writing(file):
                file.flush()

    @contextlib.contextmanager
    def _writing(self, file):
        try:
            yield
        except OSError as e:
            _silence(file)
            if file is sys.stdout:
                raise OutputFailed(e) from None

    def report(self, message):
        """One problem, on standard error."""
        self.write(f"{self.prog}: {message}", sys.stderr)

    def note(self, message):
        """A note on standard error, once for each message."""
        if message not in self.noted:
            self.noted.add(message)
            self.report(f"note: {message}")

    def open_bar(self, total, unit, desc):
        """A progress bar on standard error when it is a terminal (and tqdm is there), else
        None."""
        if sys.stderr is None or not sys.stderr.isatty():
            return None
        try:
            from tqdm import tqdm
        except ImportError:
            return None
        bar = tqdm(total=total, file=sys.stderr, unit=unit, desc=shown(desc), leave=False,
                   position=len(self.bars))
        self.bars.append(bar)
        return bar

    def close_bar(self, bar):
        if bar is not None:
            self.bars.remove(bar)
            bar.close()


def _matplotlib(option):
    """matplotlib's FigureCanvasBase, or the error that the option needs matplotlib."""
    try:
        from matplotlib.backend_bases import FigureCanvasBase
    except ImportError:
        raise InputError(None, f"{option} needs matplotlib, which is not installed "
                               "(pip install 'vorlane[cli]')") from None
    return FigureCanvasBase


def _check_plot_target(path):
    kinds = _matplotlib("--plot").get_supported_filetypes()
    suffix = path.suffix.lower().lstrip(".")
    if suffix not in kinds:
        raise InputError(path, f"cannot draw a plot of this file type; use one of "
                               f"{', '.join('.' + k for k in sorted(kinds))}")
    _check_folder(path)


def _check_folder(path):
    if not path.parent.is_dir():
        raise InputError(path, f"the folder {path.parent} does not exist")


def _settings(args):
    """The options of the command that say how pairs are scored."""
    return Settings(args.color, args.metrics, args.data_range, args.pool, args.pair_by,
                    args.shortest, args.strict, args.window)


def _score_videos(group, args, threads, console):
    """The records of video pairs of one reference (one or several distorted videos), the
    reference decoded once, a progress bar of their frames while they are scored; with
    --maps, the map of each pair's frame of the lowest score."""
    bars = []

    def progress(total):
        """A bar of the frames, of this total (0: unknown); its update function."""
        desc = group[0].dist_name if len(group) == 1 else f"{len(group)} encodes"
        bars.append(console.open_bar(total or None, "frame", desc))
        return lambda n: bars[0] is not None and bars[0].update(n)

    try:
        records = score_videos(group, _settings(args), threads, progress)
    finally:
        for bar in bars:
            console.close_bar(bar)
    for pair, record in zip(group, records):
        if args.maps is not None and record.error is None:
            try:
                _map_of_worst_frame(record, pair, args, threads)
            except InputError as e:
                record.error = e
    return records


def _score_image_pair(pair, args, image_module, threads):
    """Read, convert and score an image pair (and draw its map, with --maps): its record."""
    result = record_of(pair)
    prepared = prepare(pair, args.color, args.data_range, image_module)
    score_images(result, prepared, args.metrics, threads)
    if args.maps is not None:
        write_map(args.maps, pair, prepared.x, prepared.y, prepared.data_range, threads,
                  kinds=args.maps_format)
    return result


def _map_of_worst_frame(result, pair, args, threads):
    """With --maps, the map of the frame of a video pair with the lowest SSIM (or, without
    SSIM, the lowest score asked for)."""
    values = result.scores.get("ssim", next(iter(result.scores.values()), None))
    if values is None or not len(values):
        return
    frame = int(np.argmin(values))
    planes = "rgb" if args.color == "rgb" else "y"  # the Y planes alone with --color yuv
    number = int(result.reference_frames[frame])  # its number in the file
    met = int(result.distorted_frames[frame])  # the distorted frame it was paired with
    x, y = frame_planes(pair, number, met, planes, result.distorted_range)
    write_map(args.maps, pair, x, y, result.data_range, threads, number, args.maps_format)


def _client(args, pairs, stack):
    """With --scheduler, the client of its cluster, closed with ``stack``; else None. A
    LocalCluster runs as many tasks at once as --threads, or as there are tasks if fewer."""
    if args.scheduler is None:
        return None
    tasks = sum(not group[0].problem for group in scored_together(pairs))
    slots = min(thread_count(args.threads), max(1, tasks))
    return stack.enter_context(cluster.connected(args.scheduler, slots))


def _scored_pairs(pairs, args, image_module, console, output, client=None):
    """Score every pair, and hand each record to ``output`` at once, in order. None when
    ``--strict`` stopped at a pair that failed. With a ``client``, every group of pairs is a
    task of its cluster (cluster.py), its records reported in order as they come.
    """
    results = []
    bar = console.open_bar(len(pairs), "pair", "pairs") if len(pairs) >= PROGRESS_MIN_PAIRS \
        else None
    if client is None:
        records = _local_records(pairs, args, image_module, console)
    else:
        # --threads caps the tasks' threads on a cluster of the run's own (local), and is
        # each task's count on another.
        local = args.scheduler == "local"
        records = cluster.cluster_records(
            scored_together(pairs), _settings(args), client,
            None if local else args.threads,
            thread_count(args.threads) if local else None)
    try:
        for group_records in records:
            for result in group_records:
                for note in result.notes:
                    console.note(note)
                if result.error is not None:
                    console.report(str(result.error))
                    if args.strict:
                        return None
                results.append(result)
                output.row(result)
                if bar is not None:
                    bar.update()
    finally:
        # Stopped early (--strict, Ctrl-C): the pairs not yet begun are dropped.
        records.close()
        console.close_bar(bar)
    return results


def _local_records(pairs, args, image_module, console):
    """The records of each group of pairs (scored_together), in order, scored on this machine.

    Image pairs are read, converted and scored on worker threads, one per thread (or fewer,
    for fewer pairs, whose metric calls then share the threads out): decoding and converting,
    which take most of the time, run in parallel, and no more than ``--threads`` threads are
    busy. On one thread, everything runs on this one. Video pairs are scored a reference at a
    time, on all the threads, its distorted videos together.
    """
    threads = thread_count(args.threads)
    images = sum(not p.problem and not p.video for p in pairs)
    workers = min(threads, images) if threads > 1 else 0
    call_threads = max(1, threads // max(1, workers))

    def work(group):
        pair = group[0]
        if pair.problem or pair.video:
            return None
        return lambda: _score_image_pair(pair, args, image_module, call_threads)

    # Up to two pairs more than there are workers are scored and not yet reported: every
    # worker stays busy while the main thread writes, and memory stays bounded.
    jobs = ahead(scored_together(pairs), work, workers, workers + 2, "vorlane-ssim-pair")
    try:
        for group, future in jobs:
            yield _group_records(group, future, args, threads, console)
    finally:
        jobs.close()


def _group_records(group, future, args, threads, console):
    """The records of a group of scored_together: of a pair that could not be formed, its
    problem; of videos, their scores; of an image pair, its scores from the worker."""
    pair = group[0]
    if pair.problem:
        return [record_of(pair, error=pair.problem)]
    if pair.video:
        return _score_videos(group, args, threads, console)
    try:
        return [future.result()]
    except InputError as e:
        return [record_of(pair, error=e)]


def _check_maps_folder(path):
    if path.exists() and not path.is_dir():
        raise InputError(path, "is not a folder, so the maps cannot be written into it")
    try:
        path.mkdir(exist_ok=True)
    except OSError as e:
        raise InputError(path, f"cannot make the folder of the maps: {strerror(e)}") from None


def _pairs(args, image_module, console):
    """The pairs of the run: of two files, two folders, or the list of --pairs."""
    if args.plot is not None:
        _check_plot_target(args.plot)
    if args.maps is not None and "png" in args.maps_format:
        _matplotlib("--maps")
    if args.per_frame is not None:
        _check_folder(args.per_frame)
    given = [args.reference, *args.distorted] if args.pairs is None else [args.pairs]
    for path in given:
        if not (path.exists() or is_stdin(path) or is_sequence(path)):
            raise InputError(path, "no such file or folder")
    if args.maps is not None:
        _check_maps_folder(args.maps)
    suffixes = image_suffixes(image_module)
    if args.pairs is not None:
        pairs = listed_pairs(args.pairs, suffixes, image_module)
    elif len(args.distorted) > 1:
        for path in (args.reference, *args.distorted):
            if path.is_dir():
                raise InputError(path, "is a folder: several distorted files are compared "
                                       "with one reference file")
        pairs = [pair_files(args.reference, d, suffixes, image_module) for d in args.distorted]
    elif (folders := args.reference.is_dir()) != args.distorted[0].is_dir():
        kind = ("a folder", "a file")
        raise InputError(None, (
            f"{args.reference} is {kind[not folders]} but {args.distorted[0]} is "
            f"{kind[folders]}: give two image files or two folders"))
    elif folders:
        pairs = pair_folders(args.reference, args.distorted[0], suffixes, console.note,
                             args.recursive, args.ignore_case)
    else:
        pairs = [pair_files(args.reference, args.distorted[0], suffixes, image_module)]
    for pair in pairs:
        pair.inputs = inputs_of(args)
    return pairs


def _write(path, what, write, console):
    """Write an output file; False when it cannot be written (said on standard error)."""
    try:
        write()
    except OSError as e:
        console.report(f"{path}: cannot write the {what}: {strerror(e)}")
        return False
    return True


def run(args, console):
    if sys.stdout is None:  # the process started with it closed
        console.report("cannot write to standard output: it is closed")
        return 1
    try:
        from PIL import Image
    except ImportError:
        console.report("reading images needs Pillow, which is not installed "
                       "(pip install 'vorlane[cli]')")
        return 1

    try:
        pairs = _pairs(args, Image, console)
    except InputError as e:
        console.report(str(e))
        return 1
    folders = args.pairs is None and args.reference.is_dir()

    if args.strict:
        bad = [p for p in pairs if p.problem]
        if bad:
            for p in bad:
                console.report(str(p.problem))
            return 1

    with contextlib.ExitStack() as stack:
        try:
            client = _client(args, pairs, stack)
        except InputError as e:
            console.report(str(e))
            return 1
        output = FORMATS[args.format](console, pairs, args.metrics, args.color)
        with damage_noted():
            results = _scored_pairs(pairs, args, Image, console, output, client)
    if results is None:
        return 1
    summary = summarise(results, args.color, args.metrics)
    output.end(results, summary)

    status = 1 if summary["failed"] else 0
    if args.per_frame is not None and not _write(
            args.per_frame, "per-frame scores",
            lambda: write_per_frame(args.per_frame, results, args.metrics, args.color),
            console):
        status = 1
    # The plots draw the structural scores, on their scale from -1 to 1, not PSNR's dB.
    plotted = tuple(m for m in args.metrics if m in STRUCTURAL)
    if args.plot is not None:
        if not plotted:
            console.report(f"{args.plot}: not written, the plot draws SSIM and MS-SSIM")
        elif summary["scored"] or any(r.video and r.frames for r in results):
            if not _write(args.plot, "plot",
                          lambda: write_plot(args.plot, results, summary, folders, plotted),
                          console):
                status = 1
        else:
            console.report(f"{args.plot}: not written, no pair was scored")
    return status


class Terminated(BaseException):
    """SIGTERM, raised in the main thread as Ctrl-C raises KeyboardInterrupt, so that the run
    stops as it does on Ctrl-C: the file being written is removed, the pairs not yet begun
    are dropped, and the worker threads finish the pairs they have."""


def _terminate(signum, frame):
    raise Terminated


@contextlib.contextmanager
def _sigterm_stops():
    """SIGTERM raises Terminated while the command runs; the handler before is put back after
    (main may be called by a program of its own). Python runs signal handlers in the main
    thread only, so called on another thread the command leaves SIGTERM alone."""
    main_thread = threading.current_thread() is threading.main_thread()
    before = signal.signal(signal.SIGTERM, _terminate) if main_thread else None
    try:
        yield
    finally:
        if main_thread:
            # None: a handler set outside Python, which cannot be put back; the default is.
            signal.signal(signal.SIGTERM, signal.SIG_DFL if before is None else before)


def main(argv=None, prog=None):
    """Run the tool on ``argv`` (default: the command line); returns the exit status."""
    for stream in (sys.stdout, sys.stderr):
        # Characters of file names that the terminal's encoding lacks are shown escaped (the
        # bytes of names that are not UTF-8 are U+FFFD by then: errors.shown).
        if hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="backslashreplace")
    parser = make_parser(prog)
    console = _Console(parser.prog)
    try:
        try:
            args = parser.parse_args(argv)
            if args.maps_format is not None and args.maps is None:
                parser.error("--maps-format needs --maps DIR")
            if args.scheduler is not None and args.maps is not None:
                parser.error("--maps is drawn on this machine: it is not made with --scheduler")
            if args.format == "ffmpeg" and not {"ssim", "psnr"} & set(args.metrics):
                parser.error("--format ffmpeg gives SSIM and PSNR: MS-SSIM has no ffmpeg form")
            _check_positionals(parser, args)
            if (refused := check_inputs(args)) is not None:
                parser.error(refused)
            args.maps_format = args.maps_format or ("png",)
            args.window = window_of(args.offset, args.start, args.frames, args.duration)
        finally:
            # --help and --version print their text and exit from here: flushed now, a
            # standard output that cannot take it is said as for the scores.
            console.flush(sys.stdout)
        with _sigterm_stops():
            return run(args, console)
    except KeyboardInterrupt:
        console.report("interrupted")
        return 130
    except Terminated:
        console.report("terminated")
        return 143  # 128 + SIGTERM, as a shell reports a process that SIGTERM ended
    except OutputFailed as e:
        # A reader that has gone (for example `| head`) took what it wanted: stop quietly.
        if not isinstance(e.error, BrokenPipeError):
            console.report(f"cannot write to standard output: {strerror(e.error)}")
        return 1
