"""Work done ahead of its use: jobs run on a few threads, a bounded number at a time, their
results taken in the order of the jobs.

The command reads and converts image pairs ahead of their scoring this way (Pillow's decoders
and NumPy's conversions release the interpreter lock, so readers run in parallel), and
decodes the next batches of each video while the current one is scored.
"""

from concurrent.futures import Future, ThreadPoolExecutor


def ahead(jobs, work, workers, depth, name):
    """Yield (job, future of ``work(job)``) for every job of the iterable ``jobs``, in order.

    Up to ``depth`` jobs are started and not yet yielded, on ``workers`` threads; with no
    workers, each job runs on the caller's thread when it is its turn. A job for which
    ``work`` is None is not run (its future holds None). Closing the generator (a stop, an
    exception in the caller) drops the jobs not yet begun and waits for those running.
    """
    pool = ThreadPoolExecutor(workers, thread_name_prefix=name) if workers else None
    pending = []
    todo = iter(jobs)

    def start(job):
        run = work(job)
        if pool is not None and run is not None:
            return pool.submit(run)
        done = Future()
        if run is None:
            done.set_result(None)
        else:
            try:
                done.set_result(run())
            except Exception as e:
                done.set_exception(e)
        return done

    try:
        while True:
            while pool is not None and len(pending) < depth:
                job = next(todo, todo)
                if job is todo:
                    break
                pending.append((job, start(job)))
            if not pending:
                job = next(todo, todo)
                if job is todo:
                    return
                pending.append((job, start(job)))
            yield pending.pop(0)
    finally:
        if pool is not None:
            pool.shutdown(cancel_futures=True)
