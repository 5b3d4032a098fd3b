"""Pairs of files scored as Dask tasks, one task per pair, on any scheduler.

:func:`map_pairs` makes one ``dask.delayed`` task per (reference, distorted) pair of videos
or images: :func:`vorlane.dense.structural.video.compare` of the pair, which returns its
record (:class:`~vorlane.dense.structural.video.Comparison`), what ``vorlane-ssim`` writes.
Each pair's figures depend on its two files alone and the metrics give the same bits for
every thread count, so the records equal those of a run on one machine bit for bit.
"""

from .video import checked_options

__all__ = ["map_pairs"]


def compare_pair(reference, distorted, settings, inputs, num_threads, shares):
    """The record of one pair, on the worker that runs its task: :func:`video.compare`'s for
    the options checked into ``settings`` and ``inputs``, on the worker's share of threads
    unless ``num_threads`` is given."""
    from ._cli import cluster
    from .video import compared

    threads = num_threads or cluster.task_threads(shares)
    return compared(reference, [distorted], settings, inputs, threads)[0]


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


def map_pairs(pairs, metrics=("ssim",), *, compute=False, num_threads=None, **options):
    """Score pairs of videos or images as Dask tasks, one per pair.

    Parameters
    ----------
    pairs : iterable of (path, path)
        (reference, distorted) pairs, each scored by
        :func:`vorlane.dense.structural.video.compare`: two videos frame by frame, a still
        image against a video's frames, two images as one frame, as the command pairs them.
        The paths are opened by the workers: relative ones from the workers' working folder
        (a LocalCluster's is the caller's); standard input ("-") is the caller's, refused.
    metrics, **options
        :func:`~vorlane.dense.structural.video.compare`'s (``color``, ``data_range``,
        ``pair_by``, ``shortest``, ``strict``, ``pool``, ``offset``, ``start``, ``frames``,
        ``duration``, ``scale``, ``size``, ``pix_fmt``, ``rate``, ``input_format``), for
        every pair, checked at once (ValueError or TypeError). Images are compared with
        ``color`` "y" or "rgb".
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
    from ._cli.inputs import is_stdin

    pairs = list(pairs)
    given = [path for pair in pairs for path in pair]
    if any(is_stdin(path) for path in given):
        raise ValueError("standard input (-) is this process's: map_pairs scores pairs on "
                         "other processes.")
    settings, inputs = checked_options(given, metrics=metrics, **options)
    if num_threads is not None:
        num_threads = thread_count(num_threads)
    shares = {} if num_threads else _default_shares(len(pairs))
    task = dask.delayed(compare_pair, pure=False)
    tasks = [task(ref, dist, settings, inputs, num_threads, shares) for ref, dist in pairs]
    return list(dask.compute(*tasks)) if compute else tasks
