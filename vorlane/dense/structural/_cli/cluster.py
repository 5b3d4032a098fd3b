"""Pairs scored on a Dask ``distributed`` cluster (``--scheduler``, and ``map_pairs``): each
image pair, or each run of video pairs of one reference, is one task that scores it as the
command does on one machine and returns its records, so the figures are the same bits."""

import collections
import contextlib
import logging
import os
import threading

from .errors import InputError
from .images import damage_noted, prepare
from .scoring import record_of, score_images
from .videos import score_videos

# Seconds to wait for a scheduler to answer before the run gives up on it.
CONNECT_TIMEOUT = 5


def image_record(pair, settings, threads):
    """The record of an image pair, read, converted and scored as the command scores it;
    a pair that cannot be compared has its InputError as ``error``."""
    from PIL import Image

    record = record_of(pair)
    try:
        score_images(record, prepare(pair, settings.color, settings.data_range, Image),
                     settings.metrics, threads)
    except InputError as e:
        return record_of(pair, error=e)
    return record


def task_threads(shares):
    """The threads of a task without a thread count of its own: on a worker of ``shares``
    ({address: threads}, :func:`thread_shares`) its share, on another worker its machine's
    CPUs divided by the tasks it runs at once; None (every CPU) outside a worker."""
    try:
        import distributed

        worker = distributed.get_worker()
    except (ImportError, ValueError):  # no distributed, or not in a worker's task
        return None
    return shares.get(worker.address) or \
        max(1, (os.process_cpu_count() or 1) // worker.state.nthreads)


# The tasks of this process under damage_noted now, and its context, entered for them all.
_noting = {"tasks": 0, "context": None}
_noting_lock = threading.Lock()


@contextlib.contextmanager
def _damage_noted_by_all():
    """damage_noted for the tasks of one process, entered by the first task that reads and
    left by the last: Python's warning filters are the process's, so tasks on a worker's
    threads that entered and left it each on their own would undo one another's."""
    with _noting_lock:
        if not _noting["tasks"]:
            _noting["context"] = damage_noted()
            _noting["context"].__enter__()
        _noting["tasks"] += 1
    try:
        yield
    finally:
        with _noting_lock:
            _noting["tasks"] -= 1
            if not _noting["tasks"]:
                _noting["context"].__exit__(None, None, None)


def scored_group(group, settings, threads, shares):
    """The records of pairs scored together, on the worker that runs this task: a run of
    video pairs of one reference (its batches decoded once), or one image pair. Pillow's
    warnings of damage become the images' notes, as in a run on one machine."""
    threads = threads or task_threads(shares)
    with _damage_noted_by_all():
        if group[0].video:
            return score_videos(group, settings, threads)
        return [image_record(group[0], settings, threads)]


def thread_shares(client, cpus=None, tasks=None):
    """{worker address: threads} for the tasks of the client's workers: the CPUs of each
    worker's machine (or ``cpus``, the CPUs the run may use) divided by the tasks all the
    workers of that machine run at once (their threads, or the ``tasks`` there are, if
    fewer), so that they do not compete for its cores and a few long tasks use them all."""
    workers = client.scheduler_info()["workers"]
    have = dict.fromkeys(workers, cpus) if cpus else client.run(os.process_cpu_count)
    at_once = collections.Counter()
    for w in workers.values():
        at_once[w["host"]] += w["nthreads"]
    if tasks:
        at_once = {host: min(n, tasks) for host, n in at_once.items()}
    return {a: max(1, (have.get(a) or 1) // at_once[w["host"]]) for a, w in workers.items()}


def _first_line(error):
    """The first line of an exception's message (distributed's run over several), or its
    type's name."""
    text = str(error).strip() or type(error).__name__
    return text.splitlines()[0]


@contextlib.contextmanager
def connected(address, slots):
    """A client of the scheduler at ``address``, or for "local" of a LocalCluster that runs
    ``slots`` tasks at once, on processes of threads as distributed splits them by default
    (15: 5 processes of 3 threads), closed after; an InputError when the scheduler cannot be
    reached within CONNECT_TIMEOUT. distributed's own log lines are kept off standard error,
    which keeps the command's lines."""
    import distributed
    from distributed.deploy.utils import nprocesses_nthreads

    log = logging.getLogger("distributed")
    with contextlib.ExitStack() as stack:
        stack.callback(log.setLevel, log.level)  # as it was, for a program that called main
        log.setLevel(logging.CRITICAL)
        try:
            if address == "local":
                workers, threads = nprocesses_nthreads(slots)
                # The dashboard's port is the system's choice: the default one may be taken
                # by another cluster, which distributed would warn of on standard error.
                cluster = stack.enter_context(distributed.LocalCluster(
                    n_workers=workers, threads_per_worker=threads, processes=True,
                    dashboard_address=":0", silence_logs=logging.CRITICAL))
                client = stack.enter_context(distributed.Client(cluster))
            else:
                client = stack.enter_context(distributed.Client(address,
                                                                timeout=CONNECT_TIMEOUT))
        except (OSError, TimeoutError, ValueError, TypeError) as e:
            raise InputError(None, f"cannot connect to the scheduler {address}: "
                                   f"{_first_line(e)}") from None
        yield client


def _task_records(group, future):
    """The records of a task, or, when the task itself failed on the cluster (its worker
    lost, vorlane missing there, ...), each of its pairs failed with the reason."""
    try:
        return future.result()
    except Exception as e:  # whatever the task raised, or distributed for it
        why = (f"not scored, its task failed on the cluster: {type(e).__name__}: "
               f"{_first_line(e)}")
        return [record_of(p, error=InputError(p.dist, why)) for p in group]


def cluster_records(groups, settings, client, threads, cpus=None):
    """The records of the groups of pairs (pairing.scored_together), in their order, each
    group's as soon as it and those before it are done: every group but those of pairs that
    could not be formed is submitted at once, as a task of :func:`scored_group`. ``threads``
    (None: the workers' shares of ``cpus``, or of their machines' CPUs) is each task's
    thread count.
    The tasks not yet done are cancelled when the records stop being asked for."""
    tasks = sum(not g[0].problem for g in groups)
    shares = {} if threads else thread_shares(client, cpus, tasks)
    futures = [None if g[0].problem else
               client.submit(scored_group, g, settings, threads, shares, pure=False)
               for g in groups]
    try:
        for group, future in zip(groups, futures):
            if future is None:
                yield [record_of(group[0], error=group[0].problem)]
            else:
                yield _task_records(group, future)
    finally:
        client.cancel([f for f in futures if f is not None])
