"""Runs every example block of the README (```sh and ```python), in order,
as a reader would after the build: build/bin on PATH, build/lib on
PYTHONPATH, one working directory for all of them. Each block must exit 0.

A block whose last line says "Ctrl-C stops" serves until it is stopped: it
must print a line on stdout for each of its commands (the address one serves,
another's first figures), so that each is under way; then it gets SIGINT, as
from Ctrl-C, and must still exit 0.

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
            while output.count(b"\n") < lines_wanted:
                left = deadline - time.monotonic()
                if left <= 0 or process.poll() is not None:
                    break
                ready, _, _ = select.select([process.stdout], [], [], left)
                if ready:
                    chunk = os.read(process.stdout.fileno(), 65536)
                    if not chunk:
                        break
                    output += chunk
            if output.count(b"\n") < lines_wanted:
                done = process.poll() is not None
                return False, output + (process.stdout.read() if done else b""), \
                    process.stderr.read() if done else b"", f"printed fewer than {lines_wanted} lines on stdout"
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
