"""What every process test of the bridge shares: a fresh directory for its
streams and endpoints, and the processes it started, stopped at the end."""
import pytest

from bridge_support import Processes, process_support


@pytest.fixture
def workdir():
    yield from process_support.fresh_directory("quorvel-bridge-test-")


@pytest.fixture
def processes(workdir):
    started = Processes(workdir)
    yield started
    started.stop_all()
