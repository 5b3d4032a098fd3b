"""Set-up of the test suite and its fixtures. The helpers the tests share live in the
package support/ (tests/ is on sys.path through pytest's pythonpath setting)."""

import logging
import os

import pytest
from hypothesis import settings

from support.buffers import CountingExporter, RawExporter, RecordingNumpy, exporter_refusal

# Seconds for the Dask cluster of the tests to start, and to stop.
DASK_TIMEOUT = 120

# In CI every run of the property tests draws the same examples, so that a run fails only on
# a change of the code; elsewhere each run explores new ones.
settings.register_profile("ci", derandomize=True)
if os.environ.get("CI"):
    settings.load_profile("ci")


@pytest.fixture(scope="module")
def dask_client():
    """A client of a dask.distributed LocalCluster of two worker processes of one thread
    each, started once per module that asks for it, and stopped after it: its threads and
    heartbeats in this process would count in the memory the stress tests measure."""
    distributed = pytest.importorskip("distributed")
    cluster = distributed.LocalCluster(
        n_workers=2, processes=True, threads_per_worker=1, dashboard_address=":0",
        silence_logs=logging.ERROR, timeout=DASK_TIMEOUT,
    )
    try:
        with distributed.Client(cluster, timeout=DASK_TIMEOUT) as c:
            c.wait_for_workers(2, timeout=DASK_TIMEOUT)
            yield c
    finally:
        cluster.close(timeout=DASK_TIMEOUT)


@pytest.fixture
def raw_exporter():
    return RawExporter


@pytest.fixture
def refusal_of():
    return exporter_refusal


@pytest.fixture
def counting_exporter():
    return CountingExporter


@pytest.fixture
def recording_numpy():
    return RecordingNumpy
