"""Runs every example block of the README (```sh and ```python), in order,
as a reader would after the build: build/bin on PATH, build/lib on
PYTHONPATH, one working directory for all of them. Each block must exit 0.

A block whose last line says "Ctrl-C stops" serves until it is stopped: it
must print a line on stdout for each of its commands (the address one serves,
another's first figures), and each of its commands must hold SIGINT (wait
for it, ignore it or catch it), so that each is under way; then it gets SIGINT, as from Ctrl-C, and must still exit 0. A line
alone does not tell which command printed it: a publisher that says two
things before the subscriber beside it has started would have the SIGINT
meet a subscriber still starting, which it ends, as it should.

Everything runs in a private mount namespace with its own /tmp (the examples
use /tmp/MarkerStream) and a private network namespace (they bind fixed
ports), so needs root; without it the test is skipped.

usage: run_readme_examples.py README BIN_DIR LIB_DIR WITH_PRIVATE_TMP
"""
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import time

BLOCK = re.compile(r"^```(sh|python)\n(.*?)^```$", re.M | re.S)
# Generous: the machine may be loaded.
BLOCK_DEADLINE_S = 120
FIRST_LINE_DEADLINE_S = 60


def blocks(readme):
    text = open(readme, encoding="utf-8").read()
    return [(m.group(1), m.group(2), text.count("\n", 0, m.start()) + 1) for m in BLOCK.finditer(text)]


def built_subcommands(bin_dir):
    help_text = subprocess.run([os.path.join(bin_dir, "quorvel"), "--help"], capture_output=True, text=True,
                               check=True).stdout
    listing = help_text.split("Subcommands:\n", 1)[1]
    return set(re.findall(r"^  ([a-z]+)", listing, re.M))


def commands_of(code):
    """The commands of a shell block: its lines, but comments, blank lines and
    the continuations of a line ending in a backslash."""
    count, continued = 0, False
    for line in code.splitlines():
        if not continued and line.strip() and not line.lstrip().startswith("#"):
            count += 1
        continued = line.rstrip().endswith("\\")
    return count


SIGINT_BIT = 1 << (signal.SIGINT - 1)


def proc_fields(path):
    with open(path) as f:
        return dict(line.split(":", 1) for line in f if ":" in line)


def holds_sigint(pid):
    """Whether Ctrl-C would no longer end process PID by the default action:
    SIGINT ignored or caught, or blocked in every thread but one that waits
    for it in sigwait (which unblocks it while it waits, so that the mask
    alone does not tell). Where the kernel does not say what a thread waits
    in, the lines on stdout alone tell."""
    fields = proc_fields(f"/proc/{pid}/status")
    if (int(fields.get("SigIgn", "0"), 16) | int(fields.get("SigCgt", "0"), 16)) & SIGINT_BIT:
        return True
    for thread in os.listdir(f"/proc/{pid}/task"):
        if int(proc_fields(f"/proc/{pid}/task/{thread}/status").get("SigBlk", "0"), 16) & SIGINT_BIT:
            continue
        with open(f"/proc/{pid}/task/{thread}/wchan") as f:
            waits_in = f.read().strip()
        if waits_in in ("", "0"):
            return True
        if "sigtimedwait" not in waits_in:
            return False
    return True


def commands_holding_sigint(group):
    """How many processes of process group GROUP, other than the shells
    that run the block, hold SIGINT (holds_sigint), and whether all of them
    do: a process that does not yet (still starting) would die of Ctrl-C."""
    holding, all_hold = 0, True
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            if int(stat.rsplit(")", 1)[1].split()[2]) != group:
                continue
            if proc_fields(f"/proc/{entry}/status").get("Name", "").strip() == "bash":
                continue
            if holds_sigint(entry):
                holding += 1
            else:
                all_hold = False
        except (OSError, ValueError, IndexError):
            continue  # gone meanwhile
    return holding, all_hold


def end_group(process, grace_s=10.0):
    group = process.pid
    try:
        os.killpg(group, signal.SIGTERM)
        deadline = time.monotonic() + grace_s
        while time.monotonic() < deadline:
            process.poll()  # a leader not reaped would keep the group
            os.killpg(group, 0)
            time.sleep(0.05)
        os.killpg(group, signal.SIGKILL)
    except ProcessLookupError:
        pass


def run_block(language, code, env, cwd):
    command = ["bash", "-e", "-o", "pipefail", "-c", code] if language == "sh" else [sys.executable, "-c", code]
    serves = "Ctrl-C stops" in code.rstrip().splitlines()[-1]
    lines_wanted = commands_of(code)
    process = subprocess.Popen(command, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               start_new_session=True)
    output = b""
    try:
        if serves:
            deadline = time.monotonic() + FIRST_LINE_DEADLINE_S

            def under_way():
                holding, all_hold = commands_holding_sigint(process.pid)
                return output.count(b"\n") >= lines_wanted and holding >= lines_wanted and all_hold

            while not under_way():
                left = deadline - time.monotonic()
                if left <= 0 or process.poll() is not None:
                    break
                ready, _, _ = select.select([process.stdout], [], [], min(left, 0.1))
                if ready:
                    chunk = os.read(process.stdout.fileno(), 65536)
                    if not chunk:
                        break
                    output += chunk
            if not under_way():
                done = process.poll() is not None
                return False, output + (process.stdout.read() if done else b""), \
                    process.stderr.read() if done else b"", \
                    f"not under way: fewer than {lines_wanted} lines on stdout, or a command not yet holding SIGINT"
            os.killpg(process.pid, signal.SIGINT)
        out, err = process.communicate(timeout=BLOCK_DEADLINE_S)
        return process.returncode == 0, output + out, err, f"exit status {process.returncode}"
    except subprocess.TimeoutExpired:
        return False, output, b"", f"still running after {BLOCK_DEADLINE_S} s"
    finally:
        # What a block left in the background (a publisher) goes with it:
        # SIGTERM, and what is still there after a while SIGKILL.
        end_group(process)
        process.wait()


def inside(readme, bin_dir, lib_dir):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    built = built_subcommands(bin_dir)
    env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""), PYTHONPATH=lib_dir,
               PYTHONDONTWRITEBYTECODE="1")
    failures = 0
    with tempfile.TemporaryDirectory(prefix="quorvel-readme-") as cwd:
        for language, code, line in blocks(readme):
            missing = set(re.findall(r"^\s*quorvel ([a-z]+)", code, re.M)) - built
            if code.lstrip().startswith("./scripts/"):
                print(f"README:{line}: the two commands, run by CI from a fresh clone, not here")
                continue
            if missing:
                print(f"README:{line}: left out: this build has no quorvel {', '.join(sorted(missing))}")
                continue
            ok, out, err, why = run_block(language, code, env, cwd)
            print(f"README:{line}: {language} block {'passed' if ok else 'FAILED: ' + why}")
            if not ok:
                failures += 1
                sys.stdout.write("--- stdout\n" + out.decode(errors="replace") + "--- stderr\n"
                                 + err.decode(errors="replace") + "---\n")
    return 1 if failures else 0


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "--inside":
        sys.exit(inside(*sys.argv[2:5]))
    readme, bin_dir, lib_dir, with_private_tmp = sys.argv[1:5]
    if os.geteuid() != 0:
        print("skipped: the README's examples run in private mount and network namespaces, which need root")
        sys.exit(77)
    sys.exit(subprocess.run(["unshare", "--net", with_private_tmp, sys.executable, os.path.abspath(__file__),
                             "--inside", readme, bin_dir, lib_dir, "-"]).returncode)


if __name__ == "__main__":
    main()
