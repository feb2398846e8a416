"""Streams between accounts on one machine: a stream another account left in
/tmp, a directory a group shares on purpose, and a world-writable directory
that stays strict. Two accounts made for the test (random names, removed
afterwards) run the tool; everything happens in a private mount namespace
whose /tmp is its own, so the machine's real streams stay untouched."""
import os
import re
import secrets
import shutil
import subprocess
from pathlib import Path

import pytest

from tool_support import TOOL, WAIT_SECONDS

WITH_PRIVATE_TMP = str(Path(__file__).resolve().parents[1] / "with_private_tmp")

# Each step prints "== NAME", its output, then "== rc STATUS". $A and $B run
# a command as the two accounts, both members of the group $G.
SCRIPT = r'''
set -u
cp "$Q" /tmp/quorvel && chmod 0755 /tmp/quorvel
Q=/tmp/quorvel
A() { setpriv --reuid="$UA" --regid="$UA" --init-groups -- "$@"; }
B() { setpriv --reuid="$UB" --regid="$UB" --init-groups -- "$@"; }
step() { name=$1; shift; echo "== $name"; "$@" 2>&1; echo "== rc $?"; }

# A finished experiment of account A left the marker stream behind.
step a_marks A $Q mark MarkerStream 1
step a_mode stat -c '%a' /tmp/MarkerStream.#
step b_tail B $Q tail --no-follow MarkerStream
step b_mark B $Q mark MarkerStream 2
step root_tail $Q tail --no-follow MarkerStream
step b_rm B $Q rm MarkerStream
step b_rm_force B $Q rm --force MarkerStream
step a_rm A $Q rm MarkerStream
step gone test ! -e /tmp/MarkerStream.#

# A directory group G shares, as an administrator sets it up.
mkdir /tmp/shared && chgrp "$G" /tmp/shared && chmod 2770 /tmp/shared
step a_creates A $Q mark /tmp/shared/S 5
step shared_mode stat -c '%a %G' /tmp/shared/S.#
step b_reads B $Q tail -n 1 --no-follow --format csv /tmp/shared/S
step b_writes B $Q mark /tmp/shared/S 6
step a_reads A $Q tail -n 2 --no-follow --format csv /tmp/shared/S
step b_creates B $Q mark /tmp/shared/T 7
step a_reads_t A $Q tail -n 1 --no-follow --format csv /tmp/shared/T
chmod 0640 /tmp/shared/T.#
step a_no_group_rw A $Q info /tmp/shared/T
chmod 0660 /tmp/shared/T.# && chgrp "$UB" /tmp/shared/T.#
step a_other_group A $Q info /tmp/shared/T

# A world-writable directory of group G stays strict, whatever the file's mode.
mkdir /tmp/open && chgrp "$G" /tmp/open && chmod 3777 /tmp/open
step a_creates_open A $Q mark /tmp/open/S 8
step open_mode stat -c '%a' /tmp/open/S.#
chgrp "$G" /tmp/open/S.# && chmod 0660 /tmp/open/S.#
step b_open_refused B $Q info /tmp/open/S
'''


def run_steps(env):
    done = subprocess.run([WITH_PRIVATE_TMP, "bash", "-c", SCRIPT], env=env, capture_output=True, text=True,
                          timeout=WAIT_SECONDS * 6)
    assert done.returncode == 0, done.stderr
    steps = {}
    for name, output, status in re.findall(r"^== (\w+)\n(.*?)^== rc (\d+)\n", done.stdout, re.S | re.M):
        steps[name] = (int(status), output)
    return steps


@pytest.fixture
def accounts():
    """Two accounts in one group, made for this test and removed after it."""
    if os.geteuid() != 0:
        pytest.skip("needs root to make the test's accounts and a private mount namespace")
    for command in ("useradd", "userdel", "groupadd", "groupdel", "setpriv"):
        if shutil.which(command) is None:
            pytest.skip(command + " is not installed")
    probe = subprocess.run(["unshare", "--mount", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("no private mount namespace here: " + probe.stderr.decode().strip())
    suffix = secrets.token_hex(4)
    group, users = "qvg" + suffix, ["qva" + suffix, "qvb" + suffix]
    made_group, made_users = False, []
    try:
        subprocess.run(["groupadd", group], check=True, capture_output=True)
        made_group = True
        for user in users:
            subprocess.run(["useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", "--user-group",
                            "--groups", group, user], check=True, capture_output=True)
            made_users.append(user)
        yield group, users
    finally:
        for user in made_users:
            subprocess.run(["userdel", user], capture_output=True)
        if made_group:
            subprocess.run(["groupdel", group], capture_output=True)


def uid_of(user):
    return int(subprocess.run(["id", "-u", user], check=True, capture_output=True, text=True).stdout)


def test_streams_between_accounts(accounts):
    group, (a, b) = accounts
    steps = run_steps({"Q": TOOL, "UA": a, "UB": b, "G": group, "PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
                       "QUORVEL_KEEP_PATHS": os.path.dirname(TOOL)})
    a_uid = str(uid_of(a))

    def ok(name):
        status, output = steps[name]
        assert status == 0, (name, output)
        return output

    def refused(name, *words):
        status, output = steps[name]
        assert status == 1, (name, output)
        assert output.count("\n") == 1, (name, output)
        for word in words:
            assert word in output, (name, word, output)
        return output

    # The stale file: every other account is told whose file it is and what to do.
    ok("a_marks")
    assert ok("a_mode") == "600\n"
    for step in ("b_tail", "b_mark", "root_tail"):
        refused(step, "/tmp/MarkerStream.#", "owned by another user (uid " + a_uid + ")",
                "in a directory that others may write to",
                "only its owner (" + a + "), or root with quorvel rm --force, can remove it")
    refused("b_rm", "/tmp/MarkerStream.#", "owned by another user", "--force")
    refused("b_rm_force", "cannot remove /tmp/MarkerStream.#", "only its owner, or root, can remove it")
    assert ok("a_rm") == "removed /tmp/MarkerStream.#\n"
    ok("gone")

    # The shared directory works both ways.
    ok("a_creates")
    assert ok("shared_mode") == "660 " + group + "\n"
    assert ok("b_reads").splitlines()[1].split(",")[1] == "5"
    ok("b_writes")
    assert [line.split(",")[1] for line in ok("a_reads").splitlines()[1:]] == ["5", "6"]
    ok("b_creates")
    assert ok("a_reads_t").splitlines()[1].split(",")[1] == "7"
    refused("a_no_group_rw", "/tmp/shared/T.#", "mode 0640", "chmod g+rw")
    refused("a_other_group", "/tmp/shared/T.#", "not of the directory's group", "chgrp")

    # A world-writable directory stays strict.
    ok("a_creates_open")
    assert ok("open_mode") == "600\n"
    refused("b_open_refused", "/tmp/open/S.#", "owned by another user", "others may write to")
