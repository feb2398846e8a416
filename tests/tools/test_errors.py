"""What the tool says when it cannot do what it was asked: a clear line on
stderr naming the file and the reason, exit 1; a command line it does not
understand, exit 2; and in neither case a file made or changed."""
import os
import struct
import subprocess

import pytest

from tool_support import TOOL, mark_all, quorvel


def make_missing(path):
    pass


def make_directory(path):
    os.mkdir(path)


def make_symlink(path):
    target = path + "-target"
    mark_all(target, [1])
    os.symlink(target + ".#", path)


def make_fifo(path):
    os.mkfifo(path, 0o600)


def make_short(path):
    with open(path, "wb") as f:
        f.write(bytes(100))


def make_impossible_geometry(path):
    stream = path[:-2]
    mark_all(stream, [1])
    with open(path, "r+b") as f:
        f.seek(8)
        f.write(struct.pack("<i", 1 << 30))   # more nodes than the file holds


def make_foreign(path):
    if os.geteuid() != 0:
        pytest.skip("needs root to make a file of another owner")
    mark_all(path[:-2], [1])
    os.chown(path, 65534, 65534)


def make_cut(path):
    mark_all(path[:-2], [1])
    os.truncate(path, 10739712 - 2 * 2620)   # two nodes cut off, as `truncate` or `cp` would


# How to make the backing file, the reasons the message may give (opening
# for reading and writing meets some faults sooner than opening for
# reading), and the ways out it may offer.
REFUSED = [
    (make_missing, ["No such file or directory"], ["--create", "quorvel list"]),
    (make_directory, ["not a regular file"], ["remove or rename it"]),
    (make_symlink, ["a symbolic link"], ["remove the link", "--force removes the link"]),
    (make_fifo, ["not a regular file"], ["remove or rename it"]),
    (make_short, ["not the size of a stream region", "shorter than the region"], ["remove it", "--force"]),
    (make_cut, ["exceeds the file", "shorter than the region"], ["quorvel rm", "--force"]),
    (make_impossible_geometry, ["stored ring geometry is impossible"], ["remove it", "--force"]),
    (make_foreign, ["owned by another user"], ["its owner"]),
]

# Subcommands that look at or mend an existing stream, and tail, which reads
# one; mark creates a missing stream, as every writer does (unless
# --no-create), but refuses the rest alike.
LOOKERS = [["info", "{S}"], ["info", "--json", "{S}"], ["release", "--dead", "{S}"], ["release", "{S}", "3", "--force"],
           ["tail", "-n", "1", "{S}"], ["rm", "{S}"]]
USERS = [["mark", "{S}", "--", "5"], ["mark", "--no-create", "{S}", "--", "5"]]


def snapshot(directory):
    """Every name in DIRECTORY with its size, mode and contents."""
    seen = {}
    for entry in sorted(os.listdir(directory)):
        path = os.path.join(directory, entry)
        st = os.lstat(path)
        body = open(path, "rb").read() if os.path.isfile(path) and not os.path.islink(path) else None
        seen[entry] = (st.st_mode, st.st_size, st.st_uid, body)
    return seen


def run_on(args, name):
    return quorvel(*[a.format(S=name) for a in args], timeout=10)


@pytest.mark.parametrize("make,reasons,ways_out", REFUSED, ids=[m.__name__[5:] for m, _, _ in REFUSED])
@pytest.mark.parametrize("args", LOOKERS + USERS, ids=" ".join)
def test_a_refused_file_fails_with_its_name_reason_and_way_out(streams, make, reasons, ways_out, args):
    if make is make_missing and args in USERS and "--no-create" not in args:
        pytest.skip("a writer creates a missing stream")
    name = os.path.join(streams, "S")
    make(name + ".#")
    before = snapshot(streams)
    done = run_on(args, name)
    assert done.returncode == 1, done.stderr
    assert done.stdout == ""
    assert done.stderr.startswith("quorvel " + args[0] + ": ")
    assert name + ".#" in done.stderr and any(reason in done.stderr for reason in reasons)
    assert any(way in done.stderr for way in ways_out)
    assert done.stderr.count("\n") == 1
    assert snapshot(streams) == before


@pytest.mark.parametrize("args", LOOKERS + USERS, ids=" ".join)
@pytest.mark.parametrize("bad,reason", [("", "empty stream name"), ("x" * 254, "too long"), ("x" * 254 + ".#", "too long")],
                         ids=["empty", "too long", "too long file"])
def test_a_name_no_stream_can_have_fails(streams, args, bad, reason):
    name = os.path.join(streams, bad) if bad else bad
    done = run_on(args, name)
    assert done.returncode == 1 and reason in done.stderr
    assert os.listdir(streams) == []


def test_mark_says_when_it_creates_the_stream(streams):
    name = os.path.join(streams, "MarkerStrem")  # a typo of MarkerStream
    made = quorvel("mark", name, "5", timeout=10)
    assert made.returncode == 0 and made.stdout == ""
    assert made.stderr == f"quorvel mark: created the stream {name} ({name}.#)\n"
    again = quorvel("mark", "--no-create", name, "6", timeout=10)
    assert again.returncode == 0 and again.stderr == "", "a stream that exists is written without a word"
    tail = quorvel("tail", "-n", "2", "--no-follow", "--events", name, timeout=10)
    assert tail.returncode == 0 and [line.split()[1] for line in tail.stdout.splitlines()[1:]] == ["5", "6"], tail.stdout


def test_tail_in_a_missing_directory_fails(streams):
    name = os.path.join(streams, "no-such-dir", "S")
    done = quorvel("tail", name, timeout=10)
    assert done.returncode == 1
    assert name + ".#" in done.stderr and "No such file or directory" in done.stderr


def test_list_of_a_missing_directory_fails(streams):
    missing = os.path.join(streams, "gone")
    done = quorvel("list", missing)
    assert done.returncode == 1 and missing in done.stderr and "No such file or directory" in done.stderr


BAD_USAGE = [
    [],
    ["frobnicate"],
    ["info"],
    ["info", "{S}", "extra"],
    ["info", "--bogus", "{S}"],
    ["tail", "--format", "xml", "{S}"],
    ["tail", "--count", "0", "{S}"],
    ["tail", "-n", "many", "{S}"],
    ["tail", "-n", "-1", "{S}"],
    ["tail", "-f", "--no-follow", "{S}"],
    ["tial", "{S}"],
    ["rm"],
    ["rm", "--bogus", "{S}"],
    ["mark", "{S}"],
    ["mark", "{S}", "seven"],
    ["mark", "{S}", "2147483648"],
    ["release", "{S}"],
    ["release", "{S}", "16"],
    ["release", "{S}", "-1"],
    ["release", "{S}", "3", "--dead"],
    ["release", "--dead", "--force", "{S}"],
    ["list", "{D}", "more"],
]


@pytest.mark.parametrize("args", BAD_USAGE, ids=" ".join)
def test_bad_usage_exits_2_and_touches_nothing(streams, args):
    name = os.path.join(streams, "S")
    done = quorvel(*[a.format(S=name, D=streams) for a in args])
    assert done.returncode == 2, done.stderr
    assert done.stderr and done.stdout == ""
    assert os.listdir(streams) == []
    if args[:1] == ["mark"] and len(args) == 3:  # says what an event code is
        assert '"%s" is no event code: give an integer from -2147483648 to 2147483647' % args[2] in done.stderr, done.stderr


@pytest.mark.parametrize("sub", ["", "info", "list", "tail", "mark", "release", "rm"])
def test_every_subcommand_has_help(sub):
    done = subprocess.run([TOOL, *([sub] if sub else []), "--help"], capture_output=True, text=True, timeout=10)
    assert done.returncode == 0 and done.stdout.startswith(("Look at", "Show", "List", "Read", "Write", "Free", "Remove"))
    assert "Usage: quorvel" + (" " + sub if sub else "") in done.stdout
    if sub not in ("", "list"):
        assert "a NAME without a slash is the stream of that name in /tmp" in done.stdout


def test_help_names_every_subcommand_or_says_it_is_not_built():
    """Every subcommand command.h declares is in `quorvel --help`'s summary
    and listing, each with a --help of its own, or named in the footer as not
    in this build."""
    import re
    from pathlib import Path
    declared = re.findall(r"^command add_([a-z]+)\(CLI::App& app\);", (Path(__file__).parents[2] / "tools" /
                          "command.h").read_text(), re.M)
    assert "record" in declared and "view" in declared
    done = subprocess.run([TOOL, "--help"], capture_output=True, text=True, timeout=10)
    assert done.returncode == 0
    summary, rest = done.stdout.split("\n", 1)
    listed = re.findall(r"^  ([a-z]+) ", rest.split("Subcommands:\n", 1)[1], re.M)
    footer = rest.split("Not in this build", 1)[1] if "Not in this build" in rest else ""
    for sub in declared:
        if re.search(r"\b%s\b" % sub, footer):
            assert sub not in listed
            continue
        assert sub in listed, f"quorvel --help lists no {sub}"
        assert re.search(r"\b%s\b" % sub, summary), f"the summary leaves out {sub}: {summary}"
        own = subprocess.run([TOOL, sub, "--help"], capture_output=True, text=True, timeout=10)
        assert own.returncode == 0 and "Usage: quorvel " + sub in own.stdout


# What was typed -> the subcommand suggested, or None for a list of them all
MISTYPED = [("tial", "tail"), ("taill", "tail"), ("inf", "info"), ("relase", "release"), ("mrak", "mark"),
            ("lsit", "list"), ("frobnicate", None)]


@pytest.mark.parametrize("typed,nearest", MISTYPED)
def test_a_mistyped_subcommand_gets_the_nearest_one(typed, nearest):
    done = quorvel(typed, "S")
    assert done.returncode == 2 and done.stdout == ""
    if nearest:
        assert 'did you mean "' + nearest + '"?' in done.stderr
    else:
        assert "the subcommands are info, list, tail, mark, release, rm" in done.stderr
