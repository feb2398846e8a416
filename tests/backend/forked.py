"""Waiting for a child made by fork() without ever hanging on it."""

import os
import signal
import time


def wait_bounded(pid: int, seconds: float):
    """The child's exit code (negative: the signal that ended it), or "hung"
    when it is still running after `seconds`; a hung child is killed."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.0005)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "hung"
