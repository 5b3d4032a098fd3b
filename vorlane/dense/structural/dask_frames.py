"""SSIM and MS-SSIM over Dask arrays of frames, chunked along the batch axes only.

:func:`map_frames` applies :func:`~vorlane.dense.structural.ssim` or
:func:`~vorlane.dense.structural.ms_ssim` block by block with ``dask.array.map_blocks``.
The two arrays are first rechunked so that every frame (the last two axes, and the channel
axis if there is one) lies whole inside one block; blocks then differ only in which frames
they hold. Each frame's score depends on that frame alone and the metrics give the same bits
for every batch split and thread count, so the result equals the in-process one bit for bit,
on any scheduler: threads, processes or a ``dask.distributed`` cluster.
"""

import numpy as np

from ._arguments import channel_axis_index, same_shape

__all__ = ["map_frames"]


def _frame_axes(ndim, channel_axis):
    """The axes of one frame: the channel axis, if any, and the last two of the others."""
    others = list(range(ndim))
    axes = set()
    if channel_axis is not None:
        axis = channel_axis_index(channel_axis, ndim) % ndim
        axes.add(axis)
        others.remove(axis)
    axes.update(others[-2:])
    return tuple(sorted(axes))


def frame_scores(x, y, *, metric, options):
    """The scores of one block of frames; its name prefixes the keys of the tasks."""
    return np.asarray(metric(x, y, **options), dtype=np.float64)


def map_frames(metric, x, y, **options):
    """Lazily apply ``metric`` to every pair of frames of two Dask arrays.

    Parameters
    ----------
    metric : callable
        :func:`~vorlane.dense.structural.ssim` or :func:`~vorlane.dense.structural.ms_ssim`
        (or any function of two arrays that returns one score per frame of the batch).
    x, y : dask.array.Array or array_like
        Frames of the same shape. As for the metrics, the last two axes besides the channel
        axis (``channel_axis``, if given) are height and width; the other axes are the
        batch. The batch axes may be chunked in any way; the frame axes are rechunked to
        one chunk each, so that every frame stays whole, and ``y`` is rechunked to the
        chunks of ``x``. NumPy arrays are wrapped with ``dask.array.asarray``.
    **options
        Passed to ``metric`` for every block: ``data_range``, ``win_size``,
        ``channel_axis`` (it counts the axes of ``x``, batch axes included, as it would for
        the whole NumPy array), ``num_threads``, ``precision`` and so on (each frame's
        path is chosen by its own values, so the scores do not depend on the chunks).
        ``return_components`` and ``full`` are not supported: a block gives one score per
        frame.

    Returns
    -------
    dask.array.Array
        float64 scores of the batch shape, chunked as the batch axes of ``x``; call
        ``.compute()`` to get them. Errors of the metric (a missing ``data_range`` for
        floating-point frames or integers wider than 16 bits, frames too small for the
        window, a thread count that is not a positive integer) are raised then.

    Notes
    -----
    On a cluster, each block is computed by one task; ``num_threads`` (default: every core
    of the worker's machine; a larger count is capped at that) is the most threads its
    metric call uses. The tasks of one worker process, on its threads, share the process's
    one pool of worker threads; with several worker processes on one machine,
    ``num_threads`` of about the cores divided by the workers keeps them from competing for
    the cores.

    Examples
    --------
    >>> import dask.array as da
    >>> import numpy as np
    >>> from vorlane.dense.structural import ssim
    >>> from vorlane.dense.structural.dask_frames import map_frames
    >>> rng = np.random.default_rng(0)
    >>> frames = rng.integers(0, 256, (8, 64, 64), dtype=np.uint8)
    >>> noisy = np.clip(frames + rng.normal(0, 8, frames.shape), 0, 255).astype(np.uint8)
    >>> lazy = map_frames(ssim, da.from_array(frames, chunks=(2, 32, 64)), noisy)
    >>> lazy.chunks
    ((2, 2, 2, 2),)
    >>> bool((lazy.compute() == ssim(frames, noisy)).all())
    True
    """
    import dask.array as da

    for option in ("return_components", "full"):
        if options.get(option):
            raise ValueError(
                f"map_frames does not support {option}=True: a block gives one score per "
                "frame.")
    x = da.asarray(x)
    y = da.asarray(y)
    same_shape(x, y)
    frame_axes = _frame_axes(x.ndim, options.get("channel_axis"))
    if x.ndim <= len(frame_axes):
        raise ValueError(
            f"map_frames needs at least one batch axis before the frame axes {frame_axes}, "
            f"got inputs of shape {x.shape}; call the metric directly on a single frame.")
    # One chunk per frame axis, so that each block holds whole frames (map_blocks would
    # otherwise join the pieces of a frame inside its task).
    x = x.rechunk({axis: -1 for axis in frame_axes})
    y = y.rechunk(x.chunks)
    batch_ndim = x.ndim - len(frame_axes)
    return da.map_blocks(
        frame_scores, x, y,
        metric=metric,
        options=options,
        drop_axis=frame_axes,
        dtype=np.float64,
        meta=np.empty((0,) * batch_ndim, dtype=np.float64),
    )
