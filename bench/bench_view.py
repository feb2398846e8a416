#!/usr/bin/env python3
"""quorvel view under load: STREAMS streams of ITEMS items at RATE samples a
second and a marker stream, all shown at once in headless Chromium.

Prints markdown: the server's CPU (share of one core, from /proc), the
page's frame rate (animation frames in which the plots were drawn), and the
delay from the write of a marker (ds_Write through quorvel.Writer) to its
row in the page's marker table (both on the machine's wall clock). The
controls, measured in the same run: the server with the same streams and no
page (what reading costs without pages), and the page with nothing plotted
(the frame rate the browser gives an idle page).

    bench_view.py --lib-dir build/lib [--seconds S] [--reps N] [--screenshot PATH] [--no-montage]
    bench_view.py --lib-dir build/lib --montage   # only the montage rows: 16 x 8 ch x 1 kHz and
                                                  # 1 x 64 ch x 10 kHz, montage and spectrum open
    taskset -c 10-14 bench_view.py ...            # given three cores or more, the server alone on the
                                                  # first, the writers on the second, the browser on the
                                                  # rest (--no-pin: unpinned; --perf PREFIX: the server's
                                                  # stacks)
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time

import paired_rounds

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "viewer"))


WRITER = textwrap.dedent("""\
    import sys, time
    import numpy as np
    sys.path.insert(0, sys.argv[1])
    import quorvel
    directory, streams, items, rate = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    writers = [quorvel.Writer("%s/signal%02d" % (directory, i), items=items, rate=rate) for i in range(streams)]
    markers = quorvel.Writer(directory + "/markers", items=0, rate=0)
    period = 0.01
    rows = max(1, round(rate * period))
    t = np.arange(rows)
    n = 0
    code = 0
    next_mark = time.monotonic() + 0.25
    start = time.monotonic()
    while True:
        phase = (n + t)[:, None] / rate
        chunk = (1000 * np.sin(2 * np.pi * (1 + np.arange(items))[None, :] * phase)).astype(np.int32)
        for w in writers:
            w.write_chunk(chunk)
        n += rows
        now = time.monotonic()
        if now >= next_mark:
            code += 1
            wall = time.time() * 1000
            markers.write(event=code)
            print("MARK %d %.3f" % (code, wall), flush=True)
            next_mark += 0.25
        ahead = start + n / rate - time.monotonic()
        if ahead > 0:
            time.sleep(ahead)
    """)


def chromium(profile, height=1000):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for flag in ["--headless", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--no-first-run", "--window-size=1400,%d" % height,
                 "--user-data-dir=" + profile]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    driver = webdriver.Chrome(service=Service(executable_path=shutil.which("chromedriver")), options=options)
    driver.set_script_timeout(60)
    return driver


def wait_for(predicate, seconds=30):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            raise TimeoutError("the page did not get there in time")
        time.sleep(0.05)


def page_counts(driver):
    return driver.execute_script(
        "const s = window.quorvelView.stats; return [s.redraws, s.frames, s.dataFrames, s.drawMs, s.connections];")


# Tall enough for the streams list and sixteen montages of eight channels
# with their spectra, one under the other.
TALL_WINDOW = 10000


def pinning(pin):
    """With PIN, the cores this process may use (three or more) split three ways: the
    server alone on the first, the writers on the second, this script,
    chromedriver and Chromium on the rest. None: no pinning."""
    if not pin:
        return None
    cores = sorted(os.sched_getaffinity(0))
    return {"server": {cores[0]}, "writer": {cores[1]}, "browser": set(cores[2:])}


def pinned_to(cores):
    return (lambda: os.sched_setaffinity(0, cores)) if cores else None


def measure(tool, lib_dir, streams, items, rate, seconds, channels, screenshot=None, spectrum=False, cores=None,
            perf=None, height=1000):
    directory = tempfile.mkdtemp(prefix="quorvel-bench-view-")
    profile = tempfile.mkdtemp(prefix="quorvel-bench-chromium-")
    if cores:
        os.sched_setaffinity(0, cores["browser"])  # chromedriver and Chromium start from here
    writer = subprocess.Popen([sys.executable, "-c", WRITER, lib_dir, directory, str(streams), str(items), str(rate)],
                              stdout=subprocess.PIPE, text=True, preexec_fn=pinned_to(cores and cores["writer"]))
    view = subprocess.Popen([tool, "view", "--all", directory, "--bind", "127.0.0.1:0"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True, preexec_fn=pinned_to(cores and cores["server"]))
    recorder = None
    driver = None
    try:
        url = view.stdout.readline().strip()
        names = ["%s/signal%02d" % (directory, i) for i in range(streams)] + [directory + "/markers"]
        wait_for(lambda: all(os.path.exists(n + ".#") for n in names))
        time.sleep(1.5)  # the server's next look finds them all

        # Control: the server with the streams and no page.
        c0, t0 = paired_rounds.cpu_seconds(view.pid), time.monotonic()
        time.sleep(seconds)
        idle_server = (paired_rounds.cpu_seconds(view.pid) - c0) / (time.monotonic() - t0)

        driver = chromium(profile, height)
        driver.get(url)
        wait_for(lambda: len(driver.execute_script("return window.quorvelView.streams")) == len(names))
        # Control: the page with nothing plotted.
        r0, f0, *_ = page_counts(driver)
        t0 = time.monotonic()
        time.sleep(min(seconds, 3))
        f1 = page_counts(driver)[1]
        idle_fps = (f1 - f0) / (time.monotonic() - t0)

        for name in names:
            driver.execute_script("""
                const box = document.querySelector('#streams tr[data-name="' + arguments[0] + '"] input');
                box.click();""", name)
            if name != names[-1] and channels != 8:
                driver.execute_script("""
                    const input = document.querySelector('.plot[data-name="' + arguments[0] + '"] input');
                    input.value = arguments[1];
                    input.dispatchEvent(new Event('change'));""", name, "0-%d" % (channels - 1))
        wait_for(lambda: driver.execute_script("return window.quorvelView.plots.size") == len(names))
        if spectrum:
            for name in names[:-1]:
                driver.execute_script("""
                    const card = document.querySelector('.plot[data-name="' + arguments[0] + '"]');
                    Array.from(card.querySelectorAll('button')).find((b) => b.textContent === 'spectrum').click();""",
                                      name)
            wait_for(lambda: driver.execute_script(
                "return Array.from(window.quorvelView.plots.values()).filter((p) => p.spectrum).length") == streams)
        time.sleep(2)  # windows filled, the first frames drawn

        marks_before = driver.execute_script("return window.quorvelView.markerArrivals.length")
        r0, f0, d0, m0, _ = page_counts(driver)
        if perf:
            # Where the server's time goes: sampled call stacks over the measured span.
            recorder = subprocess.Popen(["perf", "record", "-q", "-F", "2000", "-g", "-p", str(view.pid), "-o", perf],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        preexec_fn=pinned_to(cores and cores["browser"]))
        c0, t0 = paired_rounds.cpu_seconds(view.pid), time.monotonic()
        time.sleep(seconds)
        c1, t1 = paired_rounds.cpu_seconds(view.pid), time.monotonic()
        if recorder:
            recorder.send_signal(2)
            recorder.wait(timeout=60)
        r1, f1, d1, m1, connections = page_counts(driver)
        server = (c1 - c0) / (t1 - t0)
        fps = (r1 - r0) / (t1 - t0)
        data_rate = (d1 - d0) / (t1 - t0)
        draw_ms = (m1 - m0) / max(1, r1 - r0)
        arrivals = driver.execute_script("return window.quorvelView.markerArrivals")[marks_before:]
        if screenshot:
            driver.save_screenshot(screenshot)
    finally:
        if driver:
            driver.quit()
        view.send_signal(2)
        view.wait(timeout=30)
        writer.kill()
        out = writer.communicate()[0]
        shutil.rmtree(directory, ignore_errors=True)
        shutil.rmtree(profile, ignore_errors=True)
    written = {}
    for line in out.splitlines():
        if line.startswith("MARK "):
            _, code, wall = line.split()
            written[int(code)] = float(wall)
    delays = sorted(a["arrived"] - written[a["code"]] for a in arrivals if a["code"] in written)
    return {"server": server, "idle_server": idle_server, "fps": fps, "idle_fps": idle_fps, "data_rate": data_rate,
            "draw_ms": draw_ms, "connections": connections, "delays": delays}


def percentile(values, p):
    if not values:
        return float("nan")
    return values[min(len(values) - 1, int(p / 100 * len(values)))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lib-dir", required=True)
    parser.add_argument("--seconds", type=float, default=0.5,
                        help="scale of the run: each measurement lasts 20 times this, at least 2 s")
    parser.add_argument("--reps", type=int, default=1)
    parser.add_argument("--streams", type=int, default=16)
    parser.add_argument("--items", type=int, default=64)
    parser.add_argument("--rate", type=int, default=1000)
    parser.add_argument("--screenshot", help="save the loaded page here")
    parser.add_argument("--montage", action="store_true",
                        help="the montage rows instead: 16 x 8 ch x 1 kHz and 1 x 64 ch x 10 kHz, spectrum open")
    parser.add_argument("--no-montage", action="store_true", help="the first rows only")
    parser.add_argument("--no-pin", action="store_true",
                        help="leave the processes unpinned; by default, given three cores or more, the server runs "
                             "alone on the first core this may use, the writers on the second, the browser on the rest")
    parser.add_argument("--perf", metavar="PREFIX",
                        help="record the server's call stacks with perf over each measured span to PREFIX-N.data")
    args = parser.parse_args()
    tool = os.path.join(args.lib_dir, "..", "bin", "quorvel")
    if not (shutil.which("chromium") and shutil.which("chromedriver")) or not os.path.exists(tool):
        print("## quorvel view\n\nNot run: no chromium and chromedriver, or no quorvel tool with view.")
        return
    seconds = max(2.0, 20 * args.seconds)
    args.cores = pinning(not args.no_pin and len(os.sched_getaffinity(0)) >= 3)
    if args.montage:
        return montage_rows(tool, args, seconds)
    rows = []
    for channels in (8, args.items):
        runs = [measure(tool, args.lib_dir, args.streams, args.items, args.rate, seconds, channels,
                        args.screenshot if channels == 8 else None, cores=args.cores)
                for _ in range(max(1, args.reps // 2))]
        best = min(runs, key=lambda r: r["server"])
        delays = sorted(d for r in runs for d in r["delays"])
        rows.append((channels, best, delays))
        print("quorvel view: %d channels plotted: server %.1f %% of a core, page %.1f frames/s, marker p50 %.0f ms"
              % (channels, 100 * best["server"], best["fps"], percentile(delays, 50)), file=sys.stderr)

    print("## quorvel view\n")
    print("%d streams of %d items at %d samples/s and a marker stream (a marker every 250 ms), all shown at once "
          "in headless Chromium (software rendering, a 1400 x 1000 window, 10 s windows), each measurement over "
          "%.0f s. Server CPU from /proc (user + system) as a share of one core; page frames: animation frames "
          "in which the plots were drawn; marker delay: from just before the marker's write (quorvel.Writer, "
          "ds_Write's path) to its row in the page's marker table, both on the wall clock; connections: how "
          "often the page connected (1: never dropped). Controls from the same run: the server reading nothing "
          "(no page), and the page with nothing plotted."
          % (args.streams, args.items, args.rate, seconds))
    print()
    print("| items plotted per stream | server CPU (goal <= 10 %) | control: no page | page frames/s (goal >= 30) "
          "| control: nothing plotted | script time per drawn frame | DATA frames/s taken | connections | markers "
          "| marker delay p50 (goal <= 50 ms) | p90 | max |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for channels, r, delays in rows:
        print("| %d | %.1f %% | %.1f %% | %.1f | %.1f | %.0f ms | %.1f | %d | %d | %.0f ms | %.0f ms | %.0f ms |"
              % (channels, 100 * r["server"], 100 * r["idle_server"], r["fps"], r["idle_fps"], r["draw_ms"],
                 r["data_rate"], r["connections"], len(delays), percentile(delays, 50), percentile(delays, 90), delays[-1] if delays else float("nan")))
    if not args.no_montage:
        print()
        montage_rows(tool, args, seconds)


def band(runs, key, scale=1.0):
    values = sorted(scale * r[key] for r in runs)
    return "%.1f" % values[0] if len(values) == 1 else "%.1f (%.1f-%.1f)" % (values[len(values) // 2], values[0], values[-1])


def montage_rows(tool, args, seconds):
    rows = []
    perf_runs = 0
    for streams, items, rate in ((16, 8, 1000), (1, 64, 10000)):
        runs = []
        for _ in range(max(2, args.reps)):
            perf = None
            if args.perf:
                perf_runs += 1
                perf = "%s-%d.data" % (args.perf, perf_runs)
            runs.append(measure(tool, args.lib_dir, streams, items, rate, seconds, items, args.screenshot, spectrum=True,
                                cores=args.cores, perf=perf))
        # Controls: the same montage with the spectrum closed, and in a
        # window tall enough to show every plot at once (only plots in view
        # are drawn each frame).
        closed = measure(tool, args.lib_dir, streams, items, rate, seconds, items, cores=args.cores)
        tall = measure(tool, args.lib_dir, streams, items, rate, seconds, items, spectrum=True, cores=args.cores,
                       height=TALL_WINDOW) if streams > 1 else None
        delays = [sorted(r["delays"]) for r in runs]
        p50 = ", ".join("%.0f" % percentile(d, 50) for d in delays)
        p90 = ", ".join("%.0f" % percentile(d, 90) for d in delays)
        print("quorvel view: %d x %d x %d Hz: server %s %% (spectrum closed %.1f %%), page %s frames/s, marker p50 %s ms"
              % (streams, items, rate, band(runs, "server", 100), 100 * closed["server"], band(runs, "fps"), p50),
              file=sys.stderr)
        rows.append((streams, items, rate, runs, closed, tall, p50, p90))
    print("## quorvel view: montage and spectrum\n")
    print("Every signal stream shown as a montage of all its channels with its spectrum open (Welch over the "
          "last 4 s, once a second, at the server), and a marker stream; as above otherwise, over %.0f s. "
          "%d runs of each row: the median, and in brackets the lowest and highest (the band of the same build "
          "measured again); marker delays: each run's. %s Controls: the same server with no page, the page "
          "with nothing plotted, and the same montage with the spectrum closed (one run)."
          % (seconds, len(rows[0][3]),
             "The server alone on one core, the writers on another, the browser on the rest."
             if args.cores else "Not pinned."))
    print()
    print("The page draws only the plots in view each frame: in the 1400 x 1000 window two or three of the "
          "sixteen montages. The last column is the frame rate in a 1400 x %d window, where all sixteen are "
          "in view and drawn each frame (one run)." % TALL_WINDOW)
    print()
    print("| streams x channels x rate | server CPU (goal <= 3 %) | control: no page | control: spectrum closed "
          "| page frames/s (goal >= 30) | control: nothing plotted | script time per drawn frame "
          "| marker delay p50 (goal <= 50 ms) | p90 | control: frames/s, every plot in view |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for streams, items, rate, runs, closed, tall, p50, p90 in rows:
        shape = "%d x %d ch x %g kHz, montage and spectrum" % (streams, items, rate / 1000)
        cpu = [100 * r["server"] for r in runs]
        fps = [r["fps"] for r in runs]
        p50s = [percentile(sorted(r["delays"]), 50) for r in runs]
        for goal, values, unit, met in (("server CPU <= 3 % of a core", cpu, " %", lambda v: v <= 3),
                                        ("page >= 30 frames/s", fps, "", lambda v: v >= 30),
                                        ("marker delay p50 <= 50 ms", p50s, " ms", lambda v: v <= 50)):
            paired_rounds.report_goal(
                "quorvel view, %s: %s" % (shape, goal), "%.1f%s" % (sorted(values)[len(values) // 2], unit),
                "%.1f-%.1f%s over %d runs" % (min(values), max(values), unit, len(values)),
                "held" if all(met(v) for v in values) else "not held", "quorvel view: montage and spectrum")
        print("| %d x %d x %d Hz | %s %% | %.1f %% | %.1f %% | %s | %.1f | %s ms | %s ms | %s ms | %s |"
              % (streams, items, rate, band(runs, "server", 100), 100 * runs[0]["idle_server"],
                 100 * closed["server"], band(runs, "fps"), runs[0]["idle_fps"], band(runs, "draw_ms"), p50, p90,
                 "%.1f" % tall["fps"] if tall else "(one plot: always in view)"))


if __name__ == "__main__":
    main()
