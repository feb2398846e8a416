"""The marker stream left by one account and met by another, as on a shared
lab machine: the start fails with the fixed text, and its __cause__ says
whose file it is and what to do. Both ways, with an account made for the
test and removed after it."""

import os
import secrets
import shutil
import subprocess
import textwrap

import pytest

from conftest import LIB_DIR, run_scenario

# Sends one marker as the account given (or as this process's), and reports
# how that went as JSON on standard output.
SEND_AS = """
import json, shutil, subprocess, sys, tempfile
SEND = '''
import json, sys
sys.path.insert(0, sys.argv[1])
import _quorvel_backend as m
try:
    m.send_marker(1)
    print(json.dumps(None))
except RuntimeError as error:
    cause = error.__cause__
    print(json.dumps([str(error), type(cause).__name__, cause.strerror, cause.filename]))
'''

def reachable_module_dir():
    # The build may lie below a directory that other accounts cannot enter (a
    # clone in a private temporary directory): they get a copy of the module
    # and its library in this namespace's own /tmp.
    copy = tempfile.mkdtemp(prefix="qv-module-")
    os.chmod(copy, 0o755)
    source = os.environ["QV_MODULE_DIR"]
    for entry in os.listdir(source):
        if entry.startswith(("_quorvel_backend", "libquorvel32")):
            shutil.copy2(os.path.join(source, entry), copy, follow_symlinks=False)
    return copy

MODULE_DIR = reachable_module_dir()

def send_as(uid=None):
    done = subprocess.run([sys.executable, "-c", SEND, MODULE_DIR], capture_output=True, cwd=MODULE_DIR,
                          text=True, timeout=60, user=uid, group=uid, extra_groups=[] if uid is not None else None)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)
"""


@pytest.fixture
def other_account():
    """The uid of an account made for this test, removed after it."""
    if os.geteuid() != 0:
        pytest.skip("needs root to make an account for the test")
    if shutil.which("useradd") is None or shutil.which("userdel") is None:
        pytest.skip("useradd and userdel are not installed")
    user = "qvbk" + secrets.token_hex(4)
    subprocess.run(["useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", "--user-group", user],
                   check=True, capture_output=True)
    try:
        yield int(subprocess.run(["id", "-u", user], check=True, capture_output=True, text=True).stdout)
    finally:
        subprocess.run(["userdel", user], capture_output=True)


@pytest.mark.parametrize("creator", ["root", "the other account"])
def test_a_stream_left_by_another_account_is_refused_with_its_owner_and_the_way_out(work_dir, other_account,
                                                                                     creator):
    os.chmod(work_dir, 0o755)  # the other account writes nothing there, but must reach the module's scripts
    uid = other_account
    if subprocess.run(["test", "-x", str(LIB_DIR)], user=uid, group=uid, extra_groups=[]).returncode != 0:
        pytest.skip("another account cannot reach the build (a clone in a private directory, such as root's home)")
    creator_uid, meeter_uid = (None, uid) if creator == "root" else (uid, None)
    s = run_scenario(SEND_AS + textwrap.dedent(f"""
        first = send_as({creator_uid})
        owner = os.stat(mr.BACKING_FILE).st_uid
        emit(first=first, owner=owner, then=send_as({meeter_uid}))
        """), work_dir)
    assert s.returncode == 0, s.stderr
    assert s.values["first"] is None
    owner = s.values["owner"]
    assert owner == (0 if creator == "root" else uid)
    assert s.values["then"] == ["Cannot open a marker stream (ds_Open).", "PermissionError",
                                f"owned by another user (uid {owner}): only its owner, or root with quorvel rm --force, can "
                                "remove it",
                                "/tmp/MarkerStream.#"]
