"""Pairs of files scored as Dask tasks, one task per pair, on any scheduler.

:func:`map_pairs` makes one ``dask.delayed`` task per (reference, distorted) pair of videos
or images. A video pair's task is :func:`vorlane.dense.structural.video.compare`, an image
pair's the command's scoring of images; each returns the record that ``compare`` returns
(:class:`~vorlane.dense.structural.video.Comparison`), which is what ``vorlane-ssim`` writes.
Each pair's figures depend on its two files alone and the metrics give the same bits for
every thread count, so the records equal those of a run on one machine bit for bit.
"""

import os
from pathlib import Path

from .video import checked_settings

__all__ = ["map_pairs"]


def compare_pair(reference, distorted, settings, num_threads, shares):
    """The record of one pair, on the worker that runs its task: a video pair (two files
    that are not images) by :func:`video.compare`, an image pair as the command scores it; a
    pair of an image and a video, or of files that cannot be read, has its ``error``."""
    from PIL import Image

    from . import video
    from ._cli import cluster
    from ._cli.errors import InputError
    from ._cli.pairing import image_suffixes, pair_files
    from ._cli.scoring import Comparison

    threads = num_threads or cluster.task_threads(shares)
    try:
        pair = pair_files(Path(reference), Path(distorted), image_suffixes(Image), Image)
    except InputError as e:
        return Comparison(reference, distorted, os.fspath(reference), os.fspath(distorted),
                          error=e)
    if pair.video:
        s = settings
        return video.compare(reference, distorted, metrics=s.metrics, color=s.color,
                             data_range=s.data_range, pair_by=s.pair_by, shortest=s.shortest,
                             strict=s.strict, pool=s.pool, num_threads=threads)
    return cluster.scored_group([pair], settings, threads, shares)[0]


def _default_shares(tasks):
    """{worker address: threads} of the default ``distributed`` client's workers for this
    many tasks (see ``num_threads`` of :func:`map_pairs`), or {} when there is none."""
    try:
        import distributed

        client = distributed.default_client()
    except (ImportError, ValueError):  # no distributed, or no client made
        return {}
    from ._cli.cluster import thread_shares

    return thread_shares(client, tasks=tasks)


def map_pairs(pairs, metrics=("ssim",), *, compute=False, color="y", data_range=None,
              pair_by=None, shortest=False, strict=False, pool="mean", num_threads=None):
    """Score pairs of videos or images as Dask tasks, one per pair.

    Parameters
    ----------
    pairs : iterable of (path, path)
        (reference, distorted) pairs. Two files that are not images (as Pillow's formats
        and the command tell them) are compared as videos, frame by frame; two images as the
        command compares them. The paths are opened by the workers: relative ones from the
        workers' working folder (a LocalCluster's is the caller's).
    metrics, color, data_range, pair_by, shortest, strict, pool
        As for :func:`vorlane.dense.structural.video.compare`, checked at once (ValueError).
        Images are compared with ``color`` "y" or "rgb".
    compute : bool
        False (the default): return the tasks, to be computed with ``dask.compute`` (or
        ``client.compute``) with other work; True: compute them now, on the default
        scheduler (the ``distributed`` client made last, if any, else Dask's threads), and
        return the records.
    num_threads : int, optional
        Each task's threads, decoders included. By default, on a ``distributed`` worker, its
        share of its machine's CPUs: the CPUs divided by the tasks the workers of that
        machine run at once (their threads, or the pairs if fewer), as the default client's
        workers are when the tasks are made; outside a worker, every CPU.

    Returns
    -------
    list
        One item per pair, in the order of ``pairs``: a ``dask.delayed`` task, or with
        ``compute=True`` its record (``Comparison``: ``frames``, per-frame ``scores``,
        ``pooled`` figures, the headlines ``ssim``, ``ms_ssim``, ``psnr``, ``notes`` and
        ``error``). A pair that cannot be compared does not raise: its record's ``error`` is
        the InputError whose text is the command's line for it, and the other pairs are
        scored.
    """
    import dask

    from ._arguments import thread_count

    settings = checked_settings(metrics, color, data_range, pair_by, shortest, strict, pool)
    if num_threads is not None:
        num_threads = thread_count(num_threads)
    pairs = list(pairs)
    shares = {} if num_threads else _default_shares(len(pairs))
    task = dask.delayed(compare_pair, pure=False)
    tasks = [task(ref, dist, settings, num_threads, shares) for ref, dist in pairs]
    return list(dask.compute(*tasks)) if compute else tasks
