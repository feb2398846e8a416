"""What the Python benchmarks share with the C++ ones (bench/machine.h): the
cores this process may use and pinning to one of them, rounds that run their
variants in a fresh random order each, medians of per-round ratios, goals
judged against an A/A control, and the goal rows scripts/bench gathers.
"""
import argparse
import os
import random
import statistics

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def usable_cores():
    """The cores this process may run on, in order: what the tables name,
    rather than os.cpu_count(), which counts the machine's."""
    return sorted(os.sched_getaffinity(0))


def pin(core, pid=0):
    """Pins PID (0: the calling thread) to CORE alone."""
    os.sched_setaffinity(pid, {core})


def arguments(doc, reps):
    """The options every benchmark of the tool takes (--lib-dir, --seconds,
    --reps, REPS rounds unless given), described by the first line of DOC;
    the caller adds its own and parses."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--lib-dir", required=True)
    parser.add_argument("--seconds", type=float, default=0.5)
    parser.add_argument("--reps", type=int, default=reps)
    return parser


def cpu_seconds(pid):
    """The CPU time process PID has used so far, user and system, in s."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


class RoundOrders:
    """A fresh random order of the variants for every round, so that no
    variant keeps the same neighbour; QUORVEL_BENCH_SEED repeats a run's."""

    def __init__(self):
        given = os.environ.get("QUORVEL_BENCH_SEED", "")
        self.seed = int(given, 0) if given else random.SystemRandom().getrandbits(63)
        self._random = random.Random(self.seed)

    def next(self, count):
        order = list(range(count))
        self._random.shuffle(order)
        return order


def in_rounds(rounds, variants, orders):
    """Runs each of VARIANTS (name -> function returning a figure) once per
    round, in ORDERS' order; returns name -> the figures, in round order."""
    names = list(variants)
    figures = {name: [] for name in names}
    for _ in range(rounds):
        for i in orders.next(len(names)):
            figures[names[i]].append(variants[names[i]]())
    return figures


def spread(values):
    """(median, lowest, highest)."""
    return statistics.median(values), min(values), max(values)


def ratio_of_rounds(a, b):
    """The median, lowest and highest of A[i] / B[i] over the rounds."""
    return spread([x / y for x, y in zip(a, b) if x > 0 and y > 0])


# The widest A/A band a goal is judged with (bench/machine.h's WIDEST_AA_BAND).
WIDEST_AA_BAND = 0.05


def aa_band(aa):
    """The A/A band's half-width h (0.03 for ±3 %) of AA (median, low, high):
    how far its lowest (taken as its inverse) or highest ratio strayed from 1."""
    if aa is None or aa[1] <= 0 or aa[2] <= 0:
        return float("inf")
    return max(aa[2], 1 / aa[1], 1.0) - 1


def verdict(value, aa, sense, bound):
    """A goal on VALUE (a figure or a ratio) judged against AA, the spread
    (median, low, high) of the A/A control's per-round ratio, as
    bench/machine.h's verdict does: no goal is judged with a band wider than
    ±5 %; otherwise VALUE could be anything from VALUE / (1 + h) to
    VALUE x (1 + h), and the goal is held or not held only when BOUND lies
    outside that. SENSE: "<=", "<" or ">="."""
    if aa is None:
        return "not judged: no A/A control"
    h = aa_band(aa)
    if h > WIDEST_AA_BAND:
        return f"cannot tell: A/A band ±{100 * h:.0f} %"
    low, high = value / (1 + h), value * (1 + h)
    if sense == ">=":
        holds, fails = low >= bound, high < bound
    elif sense == "<=":
        holds, fails = high <= bound, low > bound
    else:
        holds, fails = high < bound, low >= bound
    if holds or fails:
        return f"{'held' if holds else 'not held'} (A/A band ±{100 * h:.1f} %)"
    return f"cannot tell: the bound lies within {low:.3g}-{high:.3g} (A/A band ±{100 * h:.1f} %)"


def counts_text(per_round, rounds="rounds"):
    """Counts taken once per round: lowest, median, highest, the rounds with
    none, and each round's."""
    if not per_round:
        return f"no {rounds}"
    none = sum(1 for c in per_round if c == 0)
    each = " / ".join(str(int(c)) for c in per_round)
    return (f"min {min(per_round):.0f}, median {statistics.median(per_round):.0f}, max {max(per_round):.0f}; "
            f"0 in {none} of {len(per_round)} {rounds} ({each})")


def report_goal(goal, figure, aa_text, verdict_text, where):
    """Appends a goal's row to the file QUORVEL_BENCH_GOALS names, if any:
    | goal | this run | A/A control | verdict | where |"""
    path = os.environ.get("QUORVEL_BENCH_GOALS")
    if not path:
        return
    with open(path, "a") as out:
        out.write(f"| {goal} | {figure} | {aa_text or '-'} | {verdict_text} | {where} |\n")


def load_text():
    """The machine's load average as uptime gives it (over all its cores),
    and how many cores this process may use."""
    one, five, fifteen = os.getloadavg()
    cores = usable_cores()
    return (f"machine load average {one:.2f}, {five:.2f}, {fifteen:.2f} (as uptime shows it: all of the machine's work, "
            f"other agents' included), this benchmark on {len(cores)} usable cores ({','.join(map(str, cores))})")
