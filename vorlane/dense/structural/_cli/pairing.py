"""Which files are compared with which: two files, or two folders paired by name."""

import collections
from dataclasses import dataclass, field
from pathlib import Path

from .errors import InputError, listed, strerror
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


def folder_files(folder, suffixes, note):
    """The image and video files of a folder, by name: files of a suffix Pillow opens or of a
    video's. Every other entry gets a note, but hidden ones, which are passed over as ``ls``
    does."""
    try:
        entries = sorted((p for p in folder.iterdir() if not p.name.startswith(".")),
                         key=lambda p: p.name)
    except OSError as e:
        raise InputError(folder, f"cannot list the folder: {strerror(e)}") from None
    files = []
    for p in entries:
        if p.is_dir():
            note(f"{p}: skipped, a folder (folders inside are not searched)")
        elif not p.is_file():
            note(f"{p}: skipped, not a regular file")
        elif p.suffix.lower() not in suffixes and p.suffix.lower() not in VIDEO_SUFFIXES:
            note(f"{p}: skipped, not of an image format that Pillow opens "
                 f"({p.suffix or 'no suffix'})")
        else:
            files.append(p)
    return files


# A distorted image pairs with the reference of the same name before the extension, or with
# the reference whose name it starts with, followed by one of these.
_TAG_SEPARATORS = "_-."


def reference_stems(stem):
    """The reference names a distorted image of this stem may pair with, longest first."""
    yield stem
    for i in range(len(stem) - 1, 0, -1):
        if stem[i] in _TAG_SEPARATORS:
            yield stem[:i]


def _matched(ref, dist, suffixes):
    """The pair of a reference and a distorted file of the same name: a problem when one is
    an image and the other a video."""
    video = is_video(ref, suffixes)
    pair = Pair(ref.name, dist.name, ref=ref, dist=dist, video=video)
    if video != is_video(dist, suffixes):
        kind = ("an image", "a video")
        pair.problem = InputError(dist, (
            f"not compared, it is {kind[not video]} but its reference {ref} is {kind[video]}"))
    return pair


def pair_folders(ref_dir, dist_dir, suffixes, note):
    """The pairs of two folders; pairs that cannot be formed carry their problem.

    References that share a name before the extension are ambiguous: each is reported, and
    no distorted file pairs with any of them (nor with a shorter name instead).
    """
    refs = folder_files(ref_dir, suffixes, note)
    dists = folder_files(dist_dir, suffixes, note)
    kinds = ", ".join(sorted({".png", ".jpg", ".tif", ".bmp", ".webp"} & suffixes))
    for folder, found in ((ref_dir, refs), (dist_dir, dists)):
        if not found:
            raise InputError(folder, f"no images in this folder (files such as {kinds} ..., "
                                     "or videos)")

    by_stem = collections.defaultdict(list)
    for ref in refs:
        by_stem[ref.stem].append(ref)
    pairs = []
    for group in by_stem.values():
        if len(group) == 1:
            continue
        for ref in group:
            others = [r.name for r in group if r is not ref]
            verb = "has" if len(others) == 1 else "have"
            pairs.append(Pair(ref.name, "", ref=ref, problem=InputError(ref, (
                f"not compared, {listed(others)} in the same folder {verb} the same name "
                "before the extension, so distorted images cannot tell them apart"))))
    used = set()
    for dist in dists:
        stems = list(reference_stems(dist.stem))
        stem = next((s for s in stems if s in by_stem), None)
        if stem is None:
            looked = ", ".join(f"{s}.*" for s in stems)
            pairs.append(Pair("", dist.name, dist=dist, problem=InputError(dist, (
                f"no reference image pairs with it in {ref_dir} (looked for {looked})"))))
            continue
        group = by_stem[stem]
        if len(group) > 1:
            pairs.append(Pair("", dist.name, dist=dist, problem=InputError(dist, (
                f"not compared, its reference is ambiguous: {listed([r.name for r in group])} "
                f"in {ref_dir} have the same name before the extension"))))
            continue
        used.add(stem)
        pairs.append(_matched(group[0], dist, suffixes))
    for stem, group in by_stem.items():
        if len(group) == 1 and stem not in used:
            pairs.append(Pair(group[0].name, "", ref=group[0], problem=InputError(group[0], (
                f"no distorted image pairs with it in {dist_dir} (looked for "
                f"{stem}.*, {stem}_*, {stem}-*)"))))
    pairs.sort(key=lambda p: (p.ref_name, p.dist_name))
    return pairs
