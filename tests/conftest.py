"""Set-up of the test suite and its fixtures. The helpers the tests share live in the
package support/ (tests/ is on sys.path through pytest's pythonpath setting)."""

import os

import pytest
from hypothesis import settings

from support.buffers import CountingExporter, RawExporter, RecordingNumpy, exporter_refusal

# In CI every run of the property tests draws the same examples, so that a run fails only on
# a change of the code; elsewhere each run explores new ones.
settings.register_profile("ci", derandomize=True)
if os.environ.get("CI"):
    settings.load_profile("ci")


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
