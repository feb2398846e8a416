"""What every process test of the bridge shares: a fresh directory for its
streams and endpoints, and the processes it started, stopped at the end."""
import shutil
import tempfile

import pytest

from bridge_support import Processes


@pytest.fixture
def workdir():
    directory = tempfile.mkdtemp(prefix="quorvel-bridge-test-")
    yield directory
    shutil.rmtree(directory, ignore_errors=True)


@pytest.fixture
def processes(workdir):
    started = Processes(workdir)
    yield started
    started.stop_all()
