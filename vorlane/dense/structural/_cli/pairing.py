"""Which files are compared with which: two files, or two folders paired by name."""

import collections
import csv
from dataclasses import dataclass, field
from pathlib import Path

from .errors import InputError, listed, plural, strerror
from .inputs import RAW_SUFFIXES, Inputs, is_sequence, is_stdin

# The suffixes of video files (containers and raw streams) that the FFmpeg libraries read. A
# suffix that Pillow decodes is an image's even where FFmpeg could decode it too (.png, .gif,
# .tif, .webp, ...): still images are read as images.
VIDEO_SUFFIXES = frozenset({
    ".264", ".265", ".3gp", ".avi", ".dv", ".flv", ".h264", ".h265", ".hevc", ".ivf", ".m2ts",
    ".m2v", ".m4v", ".mkv", ".mov", ".mp4", ".mpeg", ".mpg", ".mts", ".mxf", ".nut", ".obu",
    ".ogv", ".ts", ".vob", ".webm", ".wmv", ".y4m", *RAW_SUFFIXES,
})


@dataclass
class Pair:
    ref_name: str
    dist_name: str
    ref: Path | None = None
    dist: Path | None = None
    problem: InputError | None = None  # set when the pair cannot be formed
    video: bool = False  # two video files (or a still image and one), frame by frame
    still: str | None = None  # "ref" or "dist": that side is a still image against a video
    inputs: Inputs = field(default_factory=Inputs)  # how raw video and the like are read


def image_suffixes(image_module):
    """The file name suffixes (lower case) of the formats that Pillow can open, but video's:
    Pillow identifies MPEG files (.mpg) without decoding them."""
    image_module.init()
    opens = image_module.OPEN
    return {ext for ext, fmt in image_module.registered_extensions().items()
            if fmt in opens and ext not in VIDEO_SUFFIXES}


def is_video(path, suffixes):
    """Whether a file of a folder is read as a video: any suffix that is not an image
    format's (the folder holds files of the two kinds of suffixes only)."""
    return path.suffix.lower() not in suffixes


def _opens_as_image(path, image_module):
    """Whether Pillow recognises the file, whatever its name."""
    try:
        with image_module.open(path):
            return True
    except Exception:  # not an image, or not readable: it is tried as a video
        return False


def pair_files(ref, dist, suffixes, image_module):
    """The pair of two files: two images, two videos, or a still image and a video, whose
    frames are each scored against it. Standard input and numbered sequences are videos; a
    file of a suffix that is neither an image format's nor a video's is an image if Pillow
    recognises it."""
    def video_file(path):
        if is_stdin(path) or is_sequence(path):
            return True
        suffix = path.suffix.lower()
        if suffix in VIDEO_SUFFIXES or suffix in suffixes:
            return suffix in VIDEO_SUFFIXES
        return not _opens_as_image(path, image_module)

    videos = video_file(ref), video_file(dist)
    still = None if videos[0] == videos[1] else ("dist", "ref")[videos[1]]
    return Pair(str(ref), str(dist), ref, dist, video=any(videos), still=still)


def scored_together(pairs):
    """The pairs in runs scored together: consecutive video pairs of one reference (a
    folder's reference with several distorted videos, or the command's several), each other
    pair alone."""
    groups = []
    for pair in pairs:
        last = groups[-1][-1] if groups else None
        if last is not None and all(p.video and not p.problem and p.still is None
                                    for p in (pair, last)) and last.ref == pair.ref:
            groups[-1].append(pair)
        else:
            groups.append([pair])
    return groups


def folder_files(folder, suffixes, note, recursive=False):
    """The image and video files of a folder (with ``recursive``, of the folders inside it
    too), by their path relative to it: files of a suffix Pillow opens or of a video's.
    Every other entry gets a note, but hidden ones, which are passed over as ``ls`` does. A
    folder reached again through a link is searched once."""
    files, pending, seen = [], [folder], set()
    while pending:
        here = pending.pop()
        seen.add(here.resolve())
        try:
            entries = [p for p in here.iterdir() if not p.name.startswith(".")]
        except OSError as e:
            raise InputError(here, f"cannot list the folder: {strerror(e)}") from None
        for p in sorted(entries, key=lambda p: p.name):
            if p.is_dir():
                if not recursive:
                    note(f"{p}: skipped, a folder (folders inside are searched with "
                         "--recursive)")
                elif p.resolve() in seen:
                    note(f"{p}: skipped, a link to a folder already searched")
                else:
                    pending.append(p)
            elif not p.is_file():
                note(f"{p}: skipped, not a regular file")
            elif p.suffix.lower() not in suffixes and p.suffix.lower() not in VIDEO_SUFFIXES:
                note(f"{p}: skipped, not of an image format that Pillow opens "
                     f"({p.suffix or 'no suffix'})")
            else:
                files.append(p)
    return sorted(files, key=lambda p: p.relative_to(folder).parts)


# A distorted image pairs with the reference of the same name before the extension, or with
# the reference whose name it starts with, followed by one of these.
_TAG_SEPARATORS = "_-."


def reference_stems(stem):
    """The reference names a distorted image of this stem may pair with, longest first."""
    yield stem
    for i in range(len(stem) - 1, 0, -1):
        if stem[i] in _TAG_SEPARATORS:
            yield stem[:i]


def _matched(ref, dist, names, suffixes):
    """The pair of a reference and a distorted file of the same name (``names``, as the
    reports give them): a problem when one is an image and the other a video."""
    video = is_video(ref, suffixes)
    pair = Pair(*names, ref=ref, dist=dist, video=video)
    if video != is_video(dist, suffixes):
        kind = ("an image", "a video")
        pair.problem = InputError(dist, (
            f"not compared, it is {kind[not video]} but its reference {ref} is {kind[video]}"))
    return pair


def pair_folders(ref_dir, dist_dir, suffixes, note, recursive=False, ignore_case=False):
    """The pairs of two folders; pairs that cannot be formed carry their problem. Names are
    paths relative to each folder, paired within the same folder inside (``recursive``),
    their case ignored with ``ignore_case``.

    References that share a name before the extension are ambiguous: each is reported, and
    no distorted file pairs with any of them (nor with a shorter name instead).
    """
    refs = folder_files(ref_dir, suffixes, note, recursive)
    dists = folder_files(dist_dir, suffixes, note, recursive)
    kinds = ", ".join(sorted({".png", ".jpg", ".tif", ".bmp", ".webp"} & suffixes))
    for folder, found in ((ref_dir, refs), (dist_dir, dists)):
        if not found:
            raise InputError(folder, f"no images in this folder (files such as {kinds} ..., "
                                     "or videos)")

    def name(root, path):
        return path.relative_to(root).as_posix()

    def stem_of(root, path, stem):
        """A name before the extension with the folders inside the root it is in."""
        return (path.relative_to(root).parent / stem).as_posix()

    def key(text):
        return text.casefold() if ignore_case else text

    same = "the same name before the extension" + (", case aside" if ignore_case else "")
    by_stem = collections.defaultdict(list)
    for ref in refs:
        by_stem[key(stem_of(ref_dir, ref, ref.stem))].append(ref)
    pairs = []
    for group in by_stem.values():
        if len(group) == 1:
            continue
        for ref in group:
            others = [r.name for r in group if r is not ref]
            verb = "has" if len(others) == 1 else "have"
            pairs.append(Pair(name(ref_dir, ref), "", ref=ref, problem=InputError(ref, (
                f"not compared, {listed(others)} in the same folder {verb} {same}, so "
                "distorted images cannot tell them apart"))))
    used = set()
    for dist in dists:
        stems = [stem_of(dist_dir, dist, s) for s in reference_stems(dist.stem)]
        stem = next((key(s) for s in stems if key(s) in by_stem), None)
        if stem is None:
            looked = ", ".join(f"{s}.*" for s in stems)
            pairs.append(Pair("", name(dist_dir, dist), dist=dist, problem=InputError(dist, (
                f"no reference image pairs with it in {ref_dir} (looked for {looked})"))))
            continue
        group = by_stem[stem]
        if len(group) > 1:
            group_names = listed([name(ref_dir, r) for r in group])
            pairs.append(Pair("", name(dist_dir, dist), dist=dist, problem=InputError(dist, (
                f"not compared, its reference is ambiguous: {group_names} in {ref_dir} have "
                f"{same}"))))
            continue
        used.add(stem)
        names = name(ref_dir, group[0]), name(dist_dir, dist)
        pairs.append(_matched(group[0], dist, names, suffixes))
    for stem, group in by_stem.items():
        if len(group) == 1 and stem not in used:
            shown = stem_of(ref_dir, group[0], group[0].stem)
            pairs.append(Pair(name(ref_dir, group[0]), "", ref=group[0], problem=InputError(
                group[0], (f"no distorted image pairs with it in {dist_dir} (looked for "
                           f"{shown}.*, {shown}_*, {shown}-*)"))))
    pairs.sort(key=lambda p: (p.ref_name, p.dist_name))
    return pairs


# A pair list's first row is a header when its two fields are these names (case aside).
LIST_HEADERS = ({"reference", "ref"}, {"distorted", "dist"})


def _list_rows(path):
    """The rows of a pair list with their line numbers: its blank lines and # comments left
    out. Fields are split on tabs in a .tsv file, on commas in a .csv file, and otherwise on
    tabs if the first row has one, else on commas; fields may be quoted as CSV quotes them,
    and spaces around them are dropped."""
    try:
        text = path.read_text(encoding="utf-8-sig")  # a byte order mark, as spreadsheets write
    except (OSError, UnicodeDecodeError) as e:
        why = strerror(e) if isinstance(e, OSError) else "not UTF-8 text"
        raise InputError(path, f"cannot read the list of pairs: {why}") from None
    lines = [(n, line) for n, line in enumerate(text.splitlines(), 1)
             if line.strip() and not line.lstrip().startswith("#")]
    suffix = path.suffix.lower()
    tab = suffix == ".tsv" or (suffix != ".csv" and bool(lines) and "\t" in lines[0][1])
    for n, line in lines:
        yield n, next(csv.reader([line], delimiter="\t" if tab else ","))


def listed_pairs(path, suffixes, image_module):
    """The pairs of a list file (--pairs), one a row in its order: a reference and a
    distorted path, relative to the list's folder unless absolute. A row that is not two
    paths, or whose files cannot be paired, is a pair that carries its problem, named by
    the list's file and line."""
    pairs = []
    for n, row in _list_rows(path):
        fields = [f.strip() for f in row]
        if not pairs and len(fields) == 2 and all(
                f.casefold() in names for f, names in zip(fields, LIST_HEADERS)):
            continue
        try:
            if len(fields) != 2 or not all(fields):
                raise InputError(None, (
                    f"{plural(len(fields), 'field')} ({', '.join(map(repr, fields))}), not a "
                    "reference and a distorted path"))
            ref, dist = (path.parent / f for f in fields)
            for file in (ref, dist):
                if not file.is_file():
                    raise InputError(file, "not a file" if file.exists() else "no such file")
            pair = pair_files(ref, dist, suffixes, image_module)
        except InputError as e:
            names = [str(path.parent / f) if f else "" for f in fields + ["", ""]][:2]
            pair = Pair(*names, problem=InputError(f"{path}:{n}", str(e)))
        pairs.append(pair)
    if not pairs:
        raise InputError(path, "lists no pairs")
    return pairs
