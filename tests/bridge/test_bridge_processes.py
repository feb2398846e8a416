"""`quorvel publish` and `quorvel subscribe` as real processes: the mapped
timestamps against a publisher whose monotonic clock is shifted by a known
amount (a time namespace), a link with 5 +- 2 ms of delay between two
network namespaces, restarts of either side, and the marker module's
markers on the publishing side."""
import json
import math
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

from bridge_support import (HERE, TOOL, WITH_PRIVATE_TMP, DelayedLink, errors_of, everything_accounted, fast_clock,
                            header_in, mark, origin_split, root_only, samples, start_publisher, start_subscriber,
                            stats_of, wait_until, warm_up)

SHIFT_S = 12345


def fresh_source(path):
    mark(path, 0)  # a writer creates it, as a program would


def test_mapped_timestamps_take_off_a_known_shift_of_the_publishers_clock(workdir, processes):
    root_only("a time namespace")
    shifted = ["unshare", "--time", "--monotonic", str(SHIFT_S), "--fork", "--kill-child=SIGTERM"]
    probe = subprocess.run([*shifted, "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip("no time namespace here: " + probe.stderr.strip())
    source, local = os.path.join(workdir, "source"), os.path.join(workdir, "local")
    fresh_source(source)
    _, endpoint = start_publisher(processes, [source], "ipc://" + workdir + "/requests", prefix=shifted)
    subscriber = start_subscriber(processes, endpoint, "--as", local)
    warm_up(source, local, prefix=shifted)
    # The first samples get the first probe's provisional estimate; the
    # settled one's bound is what each stamp is held to below.
    wait_until(lambda: any(not line["provisional"] for line in stats_of(subscriber)), "a settled estimate")

    for event in range(1, 41):
        mark(source, event, prefix=shifted)
        time.sleep(0.005)
    wait_until(lambda: sum(e > 0 for e, _ in samples(local)) >= 40, "40 markers")
    originals = {e: orig for e, orig in samples(source) if e > 0}
    mapped = {e: orig for e, orig in samples(local) if e > 0}
    assert sorted(mapped) == list(range(1, 41))
    wait_until(lambda: len(stats_of(subscriber)) >= 2, "two --stats lines")
    # The publisher's clock is ours plus the shift: each stamp is its origin
    # stamp less the shift, within the stated uncertainty (a busy machine's
    # round trips can leave it above half a millisecond) and the rounding.
    settled = [line["uncertainty_ms"] for line in stats_of(subscriber) if not line["provisional"]]
    slack_ms = 1 + math.ceil(max(settled))
    for event, orig in originals.items():
        error = (mapped[event] - (orig - SHIFT_S * 1000)) % 2**32
        assert min(error, 2**32 - error) <= slack_ms, (event, mapped[event], orig)
    for line in stats_of(subscriber):
        error_ms = abs(line["offset_ms"] - SHIFT_S * 1000)
        # The accuracy goal is the benchmark's to report; what must hold on
        # any machine is that the reported uncertainty bounds the error.
        print(f"shifted clock: offset error {error_ms:.3f} ms, uncertainty {line['uncertainty_ms']:.3f} ms")
        assert error_ms <= line["uncertainty_ms"] + 0.001, line  # the printed figures are rounded to 1 us
    everything_accounted(subscriber, source, local)


@pytest.mark.parametrize("ppm", [100.0, 1000.0])
def test_the_bound_holds_for_a_publisher_whose_clock_runs_fast(workdir, processes, ppm):
    """100 ppm: within what clocks keep. 1000 ppm: beyond it, which the
    subscriber says, and its bound holds all the same, with no false epoch."""
    anchor = time.monotonic_ns()
    fast = fast_clock(ppm, anchor)
    source, local = os.path.join(workdir, "source"), os.path.join(workdir, "local")
    mark(source, 0, prefix=fast)
    _, endpoint = start_publisher(processes, [source], "ipc://" + workdir + "/requests", prefix=fast)
    subscriber = start_subscriber(processes, endpoint, "--as", local)
    warm_up(source, local, prefix=fast)
    # 12 s: the two clocks move apart by 1.2 ms per 100 ppm, more than a probe's bound.
    end, event = time.monotonic() + 12, 0
    while time.monotonic() < end:
        event += 1
        mark(source, event, prefix=fast)
        time.sleep(0.05)
    wait_until(lambda: sum(e > 0 for e, _ in samples(local)) >= event, "every marker")
    wait_until(lambda: len(stats_of(subscriber)) >= 10, "ten --stats lines")

    k = ppm * 1e-6
    lines = stats_of(subscriber)
    for line in lines:
        truth_ms = (line["at_ms"] * 1e6 - anchor) * k / 1e6
        error_ms = abs(line["offset_ms"] - truth_ms)
        print(f"{ppm:.0f} ppm: offset error {error_ms:.4f} ms, uncertainty {line['uncertainty_ms']:.4f} ms, "
              f"rate {line['rate_ppm']:.2f} +- {line['rate_uncertainty_ppm']:.2f} ppm")
        assert error_ms <= line["uncertainty_ms"] + 0.001, line  # the figures are rounded to 1 us
        assert line["epoch"] == 1, line
    settled = [line for line in lines if not line["provisional"]]
    assert settled, "the estimate never settled"
    assert abs(settled[-1]["rate_ppm"] - ppm) <= settled[-1]["rate_uncertainty_ppm"] + 0.001, settled[-1]
    assert ("beyond the 500 ppm" in errors_of(subscriber)) == (ppm > 500), errors_of(subscriber)

    # Each marker's mapped stamp is the one our clock would have given, within
    # the stated uncertainty (a busy machine's round trips widen it) and the
    # millisecond its rounding allows; and the stamps never go back.
    slack_ms = 1 + math.ceil(max(line["uncertainty_ms"] for line in lines))
    originals = {e: o for e, o in samples(source) if e > 0}
    arrived = [(e, o) for e, o in samples(local) if e > 0]
    for e, mapped in arrived:
        true_local_ms = (originals[e] * 1e6 + anchor * k) / (1 + k) / 1e6
        off = (mapped - int(true_local_ms)) % 2**32
        assert min(off, 2**32 - off) <= slack_ms, (e, mapped, true_local_ms)
    stamps = [o for _, o in arrived]
    assert all((b - a) % 2**32 < 2**31 for a, b in zip(stamps, stamps[1:])), "a stamp went back"


def test_restarts_of_the_publisher_then_the_subscriber(workdir, processes):
    source, local = os.path.join(workdir, "source"), os.path.join(workdir, "local")
    fresh_source(source)
    bind = "ipc://" + workdir + "/requests"
    first_publisher, endpoint = start_publisher(processes, [source], bind, label="publisher-1")
    subscriber = start_subscriber(processes, endpoint, "--as", local, label="subscriber-1")
    warm_up(source, local)

    def arrived(events):
        return lambda: set(events) <= {e for e, _ in samples(local)}

    for event in range(1, 11):
        mark(source, event)
    wait_until(arrived(range(1, 11)), "markers 1 to 10")
    processes.stop(first_publisher, signal.SIGKILL)
    for event in range(11, 16):  # written while nobody publishes
        mark(source, event)
    start_publisher(processes, [source], bind, label="publisher-2")
    wait_until(lambda: "new publisher run" in errors_of(subscriber), "the subscriber to see the new run")
    warm_up(source, local, first=-2000)
    for event in range(16, 26):
        mark(source, event)
    wait_until(arrived(range(16, 26)), "markers 16 to 25")

    # Every sample of the source from the first that arrived on, in order,
    # once: the new run reads the same file, and replayed what was written
    # while no publisher ran. Only what was written before the subscriber
    # joined counts lost (a late join).
    written = [e for e, _ in samples(source)]
    got = [e for e, _ in samples(local)]
    assert written[written.index(got[0]):] == got, "lost, out of order or repeated"
    assert set(range(1, 26)) <= set(got)
    line = everything_accounted(subscriber, source, local)
    assert line["lost"] == written.index(got[0]), line

    # Killed, and started again: it resumes after the last sample the first
    # one wrote, so what was written meanwhile arrives after all.
    processes.stop(subscriber, signal.SIGKILL)
    mark(source, 26)  # written while nobody subscribes
    second = start_subscriber(processes, endpoint, "--as", local, label="subscriber-2")
    warm_up(source, local, first=-3000)
    for event in range(27, 37):
        mark(source, event)
    wait_until(arrived(range(26, 37)), "markers 26 to 36")
    after = [e for e, _ in samples(local)][len(got):]
    assert [e for e in after if e > 0] == list(range(26, 37)), after
    assert [e for e, _ in samples(source)][-len(after):] == after, "not every sample since the restart, in order"
    remote_header, origin = origin_split(header_in(local))
    assert remote_header == header_in(source)
    assert b'stream="' + source.encode() + b'"' in origin, origin
    wait_until(lambda: stats_of(second) and stats_of(second)[-1]["written"] == len(after),
               "the second subscriber's --stats line")
    assert stats_of(second)[-1]["lost"] == 0
    assert "resuming " + local in errors_of(second), errors_of(second)


def test_offset_holds_and_nothing_is_lost_through_a_delayed_link(workdir, processes):
    root_only("network namespaces")
    missing = [p for p in ("vde_switch", "wirefilter") if shutil.which(p) is None]
    if missing:
        pytest.skip("not installed: " + ", ".join(missing) + " (Debian: vde-switch, vde-wirefilter)")
    probe = subprocess.run(["unshare", "--net", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip("no network namespace here: " + probe.stderr.strip())
    source, local = os.path.join(workdir, "source"), os.path.join(workdir, "local")
    fresh_source(source)
    with DelayedLink(workdir) as link:
        start_publisher(processes, [source], f"tcp://{link.PUBLISHER_ADDRESS}:7640",
                        prefix=link.on_publishing_host())
        subscriber = start_subscriber(processes, f"tcp://{link.PUBLISHER_ADDRESS}:7640", "--as", local,
                                      prefix=link.on_subscribing_host())
        warm_up(source, local)
        for event in range(1, 101):
            mark(source, event)
            time.sleep(0.01)
        wait_until(lambda: sum(e > 0 for e, _ in samples(local)) >= 100, "100 markers")
        time.sleep(1.2)  # one more --stats line after the last marker
        lines = stats_of(subscriber)
    assert [e for e, _ in samples(local) if e > 0] == list(range(1, 101)), errors_of(subscriber)
    assert lines, errors_of(subscriber)
    for line in lines:
        # The delay is there: both directions of the probes went through it.
        assert line["round_trip_ms"] >= 5.0, line
        # One machine, one clock: the true offset is 0.
        print(f"delayed link: offset error {abs(line['offset_ms']):.3f} ms, uncertainty {line['uncertainty_ms']:.3f} ms")
        assert abs(line["offset_ms"]) <= line["uncertainty_ms"], line
    everything_accounted(subscriber, source, local)


MARKER_SCENARIO = os.path.join(HERE, "marker_scenario.py")


def test_marker_module_markers_arrive_once_each_in_order(workdir):
    module = os.environ.get("QUORVEL_BACKEND_MODULE", "")
    if not module:
        pytest.skip("this build has no marker module")
    root_only("a private /tmp")
    probe = subprocess.run(["unshare", "--mount", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip("no private mount namespace here: " + probe.stderr.strip())
    env = dict(os.environ, QUORVEL_KEEP_PATHS=":".join([os.path.dirname(TOOL), os.path.dirname(module), HERE]))
    done = subprocess.run([WITH_PRIVATE_TMP, sys.executable, MARKER_SCENARIO], capture_output=True, text=True,
                          env=env, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    result = json.loads(done.stdout.splitlines()[-1])
    assert result["markers"] == list(range(1, 201)), result
    assert result["keep_alive"] > 0, result
