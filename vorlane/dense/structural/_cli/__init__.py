"""vorlane-ssim: SSIM and MS-SSIM of two images, of two videos frame by frame, of one reference
against several distorted files, or of two folders of them paired by name.

The command line of ``vorlane-ssim`` and of ``python -m vorlane.dense.structural``, in parts:
``pairing`` (which file is compared with which), ``images`` and ``videos`` (checking the files
that ``vorlane.dense.structural.image`` and ``vorlane.dense.structural.video`` read, and, for
videos, decoding ahead in batches, a reference once for all its distorted videos),
``ahead`` (work done on reader threads, in order), ``scoring`` (the record of a pair,
``Comparison``, that ``video.compare`` returns and every output is written from),
``reports`` and ``plots`` (what is written), and ``command`` (the options and the run).

Images are read with Pillow (16-bit colour with PyAV, at its full depth), videos with PyAV.
Colour images and RGB videos are compared on their BT.601 luma by default (``--color y``) or
per channel (``--color rgb``); YUV videos on their Y plane (``--color y``), on Y, U and V
(``--color yuv``), or on R, G and B converted by FFmpeg's swscale (``--color rgb``), a
distorted video of the other colour range converted to its reference's. The scores come from :func:`vorlane.dense.structural.ssim` and
:func:`~vorlane.dense.structural.ms_ssim` with their defaults (Gaussian window of 11 taps,
sigma 1.5, "valid" mode).

Rows of the table and of CSV go to standard output as each pair is scored, so that a run
stopped by ``--strict`` or Ctrl-C keeps the rows before the stop; JSON is one document,
written once every pair is done; the plot and the per-frame file are written whole or not at
all.

Exit status: 0 when every pair was scored, 1 when an input could not be compared (a missing
file, an unreadable image, images of different sizes, videos of different frame counts, ...)
or standard output cannot be written (one line on standard error; none for a reader that has
gone, as ``| head``), 2 for a command-line error, 130 when interrupted (Ctrl-C), 143 when
terminated (SIGTERM), which stops the run as Ctrl-C does.
"""

from .command import main, threads_arg

# main is the console script; threads_arg, the check of its --threads option, serves scripts
# that take the option as the command does (examples/sample_images.py).
__all__ = ["main", "threads_arg"]
