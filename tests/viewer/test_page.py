"""The page in a real browser: headless Chromium driven by Selenium."""
import os
import shutil
import tempfile
import time

import numpy as np
import pytest

from view_support import WAIT_SECONDS, info, quorvel, wait_until

webdriver = pytest.importorskip("selenium.webdriver")
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")
if not CHROMIUM or not DRIVER:
    pytest.skip("no chromium and chromedriver (Debian chromium, chromium-driver)", allow_module_level=True)
import quorvel as qv  # noqa: E402

SCREENSHOT_DIR = os.environ.get("QUORVEL_VIEW_SCREENSHOTS", tempfile.gettempdir())


@pytest.fixture
def browser():
    profile = tempfile.mkdtemp(prefix="quorvel-view-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ["--headless", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--no-first-run", "--window-size=1400,1200", "--user-data-dir=" + profile]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses to run as root with its sandbox
    driver = webdriver.Chrome(service=Service(executable_path=DRIVER), options=options)
    driver.set_script_timeout(WAIT_SECONDS)
    yield driver
    driver.quit()
    shutil.rmtree(profile, ignore_errors=True)


def listed(driver):
    return driver.execute_script("return window.quorvelView.streams.map(s => s.name)")


def show(driver, name):
    row = driver.find_element(By.CSS_SELECTOR, '#streams tr[data-name="%s"] input' % name)
    row.click()
    wait_until(lambda: driver.execute_script("return window.quorvelView.plots.has(arguments[0])", name),
               "the plot of " + name)


def test_page_lists_plots_and_marks(streams, viewers, browser):
    signal = os.path.join(streams, "signal")
    markers = os.path.join(streams, "markers")
    writer = qv.Writer(signal, items=3, rate=500)
    quorvel("mark", markers, 1).check_returncode()
    view = viewers("--all", streams)
    browser.get(view.url)
    wait_until(lambda: sorted(listed(browser)) == [markers, signal], "the page to list both streams")
    show(browser, signal)
    show(browser, markers)

    # The values the writer wrote are what the chart holds: a ramp 0..99 on
    # item 0, constants on items 1 and 2.
    def plotted():
        for i in range(20):
            writer.write(np.array([(plotted.n + i) % 100, -3, 42], dtype=np.int32))
        plotted.n += 20
        data = browser.execute_script("return window.quorvelView.plotData(arguments[0])", signal)
        return data if len(data[1]) > 0 and plotted.n >= 200 else None
    plotted.n = 0
    data = wait_until(plotted, "the plot to show the writer's values")
    ramp, minus, answer = ([v for v in series if v is not None] for series in data[1:])
    assert set(minus) == {-3} and set(answer) == {42}
    assert min(ramp) >= 0 and max(ramp) == 99 and len(set(ramp)) > 2

    # A marker written by the tool reaches the marker table; the delay is a
    # figure to print, bounded only against a hung page.
    start = time.monotonic()
    quorvel("mark", markers, 4242).check_returncode()
    browser.execute_async_script("""
        const done = arguments[arguments.length - 1];
        (function look() {
          if (document.querySelector('#markers tr[data-code="4242"]')) done(true);
          else requestAnimationFrame(look);
        })();""")
    seconds = time.monotonic() - start
    print("marker from quorvel mark to the page's table: %.0f ms (includes starting the tool)" % (seconds * 1000))
    assert seconds < WAIT_SECONDS
    row = browser.find_element(By.CSS_SELECTOR, '#markers tr[data-code="4242"]')
    cells = [td.text for td in row.find_elements(By.TAG_NAME, "td")]
    assert cells[1] == markers and cells[2] == "4242"
    assert int(cells[3]) == info(markers)["latest_sample_number"]

    # The page's stream facts come from the viewer's own reader.
    facts = browser.find_element(By.CSS_SELECTOR, '.plot[data-name="%s"] .facts' % signal).text
    assert "lost 0" in facts and "torn 0" in facts
    time.sleep(1.5)  # a full list refresh, so the screenshot shows the viewer's slot
    path = os.path.join(SCREENSHOT_DIR, "quorvel-view.png")
    browser.save_screenshot(path)
    print("screenshot:", path)
    writer.close()


def marker_rows(driver):
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('#markers tbody tr'), r => [r.cells[1].textContent,"
        " Number(r.dataset.time), r.cells[2].textContent, r.cells[4].textContent])")


def test_named_streams_start_shown_with_labels_and_every_marker_once(streams, viewers, browser):
    eeg = os.path.join(streams, "eeg")
    notes = os.path.join(streams, "notes")
    writer = qv.Writer(eeg, items=2, rate=100, format="float32", labels=["Fz", "Cz"], units=["uV", "uV"])
    texts = qv.Writer(notes, format="string", rate=0, type="Markers")
    writer.write(np.array([1.0, 2.0], dtype=np.float32))
    view = viewers(eeg, notes)
    browser.get(view.url)
    # Named streams are shown without a tick; a marker stream needs no plot.
    wait_until(lambda: browser.execute_script("return window.quorvelView.plots.has(arguments[0])", eeg),
               "the named stream to be shown")
    assert not browser.execute_script("return window.quorvelView.plots.has(arguments[0])", notes)
    wait_until(lambda: browser.find_element(By.CSS_SELECTOR, '#streams tr[data-name="%s"] input' % eeg).is_selected(),
               "its box to be ticked")
    legend = browser.find_element(By.CSS_SELECTOR, '.plot[data-name="%s"] .u-legend' % eeg).text
    assert "Fz (uV)" in legend and "Cz (uV)" in legend
    wait_until(lambda: browser.execute_script("return window.quorvelView.markerStreams.includes(arguments[0])", notes),
               "the marker stream to be asked for")
    for i in range(6):
        texts.write("trial %d" % i)
        writer.write(np.array([0, 0], dtype=np.float32), event=100 + i)
    wait_until(lambda: len(marker_rows(browser)) == 12, "twelve markers in the table")
    # Five window changes (each a new request, whose answer brings the window's markers again).
    for value in ["5000", "30000", "2000", "60000", "10000"]:
        browser.execute_script(
            "const s = document.getElementById('window'); s.value = arguments[0];"
            " s.dispatchEvent(new Event('change'));", value)
        request = browser.execute_script("return window.quorvelView.request")
        wait_until(lambda: browser.execute_script("return window.quorvelView.stats.dataFrames") > 0 and
                   browser.execute_script("return window.quorvelView.request") == request, "the request to be answered")
        if value == "2000":
            # The plots let go of markers older than two windows; the 60 s
            # window that follows brings them again, and the table keeps
            # them once.
            time.sleep(4.5)
            writer.write(np.array([0, 0], dtype=np.float32), event=999)
            wait_until(lambda: len(marker_rows(browser)) == 13, "the thirteenth marker")
            wait_until(lambda: browser.execute_script("return window.quorvelView.markers.length") < 13,
                       "the plots to let go of the old markers")
    time.sleep(1.0)  # the answers of every request have come
    rows = marker_rows(browser)
    assert len(rows) == 13
    assert len(browser.execute_script("return window.quorvelView.markers")) == 13
    assert [r[1] for r in rows] == sorted((r[1] for r in rows), reverse=True)
    assert sorted(r[3] for r in rows if r[0] == notes) == ["trial %d" % i for i in range(6)]
    assert sorted(r[2] for r in rows if r[0] == eeg) == [str(100 + i) for i in range(6)] + ["999"]
    # The text markers are drawn on the signal's plot, which did not tick them.
    assert browser.execute_script("return window.quorvelView.plots.get(arguments[0]).uplot.markerLabels", eeg) >= 1
    writer.close()
    texts.close()


def test_a_stream_made_anew_while_shown_goes_on_being_drawn(streams, viewers, browser):
    name = os.path.join(streams, "remade")
    writer = qv.Writer(name, items=1, rate=100)
    writer.write(np.array([3], dtype=np.int32))
    view = viewers(name)
    browser.get(view.url)

    def drawn(value):
        data = browser.execute_script("return window.quorvelView.plotData(arguments[0])", name)
        return data and value in data[1]
    wait_until(lambda: drawn(3), "the first value drawn")
    writer.close()
    os.unlink(name + ".#")
    facts = '.plot[data-name="%s"] .facts' % name
    wait_until(lambda: "gone" in browser.find_element(By.CSS_SELECTOR, facts).text, "the page to say it is gone")
    writer = qv.Writer(name, items=1, rate=100)

    def written_and_drawn():
        writer.write(np.array([777], dtype=np.int32))
        return drawn(777)
    wait_until(written_and_drawn, "the new stream's value drawn")
    wait_until(lambda: "gone" not in browser.find_element(By.CSS_SELECTOR, facts).text, "the page to say it is back")
    writer.close()


def test_a_montage_keeps_every_channel_on_its_own_row(streams, viewers, browser):
    # Eight channels 100 apart, each swinging 300 either way: on one axis
    # they cover one another; in the montage each trace has rows of its own.
    name = os.path.join(streams, "eeg8")
    labels = ["Fp1", "Fp2", "F3", "F4", "C3", "C4", "O1", "O2"]
    writer = qv.Writer(name, items=8, rate=250, format="float32", labels=labels, units=["uV"] * 8)
    view = viewers(name)
    browser.get(view.url)
    wait_until(lambda: browser.execute_script("return window.quorvelView.plots.has(arguments[0])", name), "the plot")
    t = np.arange(250) / 250.0
    offsets = 100.0 * np.arange(8)
    chunk = (offsets[None, :] + 300 * np.sin(2 * np.pi * 5 * t)[:, None]).astype(np.float32)

    def rows():
        # A second of samples each second, as the device would send them.
        if time.monotonic() >= rows.next:
            rows.next = max(rows.next + 1.0, time.monotonic() - 1.0)
            writer.write_chunk(chunk)
        got = browser.execute_script("return window.quorvelView.traceRows(arguments[0])", name)
        return got if got and all(r is not None for r in got) else None
    rows.next = 0.0
    got = wait_until(rows, "every trace drawn")
    for upper, lower in zip(got, got[1:]):
        assert upper[1] < lower[0], got  # the bottom of one above the top of the next
    assert all(bottom - top >= 2 for top, bottom in got)
    axis = browser.find_element(By.CSS_SELECTOR, '.plot[data-name="%s"]' % name).text
    for label in labels:
        assert label in axis
    # The one-axis view stays an option.
    browser.find_element(By.XPATH, '//div[@data-name="%s"]//button[text()="one axis"]' % name).click()
    wait_until(lambda: browser.execute_script(
        "const p = window.quorvelView.plots.get(arguments[0]); return p && !p.montage", name), "the one-axis view")
    got = wait_until(rows, "every trace drawn on one axis")
    assert any(upper[1] >= lower[0] for upper, lower in zip(got, got[1:]))
    browser.find_element(By.XPATH, '//div[@data-name="%s"]//button[text()="montage"]' % name).click()
    wait_until(rows, "the montage again")
    browser.find_element(By.XPATH, '//div[@data-name="%s"]//button[text()="spectrum"]' % name).click()
    wait_until(lambda: rows() and browser.execute_script(
        "const p = window.quorvelView.plots.get(arguments[0]); return p && p.spectrumData && p.spectrumData[0].length > 1",
        name), "the spectrum")
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:  # a few seconds of traces for the picture
        rows()
        time.sleep(0.05)
    path = os.path.join(SCREENSHOT_DIR, "quorvel-view-montage.png")
    browser.save_screenshot(path)
    print("screenshot:", path)
    writer.close()


def test_the_spectrum_view_peaks_at_the_sine(streams, viewers, browser):
    name = os.path.join(streams, "sine")
    writer = qv.Writer(name, items=1, rate=250, format="float32", labels=["Cz"], units=["uV"])
    view = viewers(name)
    browser.get(view.url)
    wait_until(lambda: browser.execute_script("return window.quorvelView.plots.has(arguments[0])", name), "the plot")
    browser.find_element(By.XPATH, '//div[@data-name="%s"]//button[text()="spectrum"]' % name).click()
    t = np.arange(250) / 250.0
    sine = np.sin(2 * np.pi * 10 * t).astype(np.float32).reshape(-1, 1)

    next_write = [0.0]

    def peak():
        # A second of the sine each second, as a writer at the stream's rate
        # would, however often the page is asked.
        if time.monotonic() >= next_write[0]:
            writer.write_chunk(sine)
            next_write[0] = time.monotonic() + 1.0
        hz = browser.execute_script("return window.quorvelView.spectrumPeak(arguments[0], 0)", name)
        return hz if hz is not None and abs(hz - 10) <= 2 else None
    wait_until(peak, "the spectrum to peak at 10 Hz", seconds=3 * WAIT_SECONDS)
    writer.close()


def test_zooming_in_fetches_the_finer_columns(streams, viewers, browser):
    # A ramp at 1 kHz in a 10 s window: a plot some hundreds of pixels wide
    # has columns of 10 ms or so. Dragged across 200 ms, the plot is sent
    # that span's columns, a sample each, not the window's ones magnified.
    name = os.path.join(streams, "ramp")
    writer = qv.Writer(name, items=1, rate=1000)
    view = viewers(name)
    browser.get(view.url)
    wait_until(lambda: browser.execute_script("return window.quorvelView.plots.has(arguments[0])", name), "the plot")
    start = time.monotonic()
    for k in range(150):
        # 20-row chunks on a 20 ms schedule, drawn as sampled.
        time.sleep(max(0.0, start + 0.02 * (k + 1) - time.monotonic()))
        writer.write_chunk((np.arange(20 * k, 20 * k + 20, dtype=np.int32) % 1000).reshape(20, 1))
    in_span = """
        const [name, from, to] = arguments;
        const x = window.quorvelView.plotData(name)[0];
        return new Set(x.filter((t) => t >= from && t < to)).size;"""
    newest = wait_until(lambda: browser.execute_script(
        "const p = window.quorvelView.plots.get(arguments[0]); return p.stats && p.stats.samples === 3000 &&"
        " p.stats.newestMs", name), "every sample at the page")
    span = ((newest - 1500) / 1000, (newest - 1300) / 1000)
    coarse = browser.execute_script(in_span, name, *span)
    assert coarse <= 40
    browser.execute_script("""
        const [name, from, to] = arguments;
        const u = window.quorvelView.plots.get(name).uplot;
        const left = u.valToPos(from, "x");
        u.setSelect({ left, top: 0, width: u.valToPos(to, "x") - left, height: u.over.clientHeight });""", name, *span)
    fine = wait_until(lambda: (lambda n: n if n >= 150 else None)(browser.execute_script(in_span, name, *span)),
                      "the span's finer columns")
    assert fine > 5 * coarse
    assert browser.find_element(By.ID, "pause").text == "Live"
    x = browser.execute_script("return window.quorvelView.plotData(arguments[0])[0]", name)
    assert min(x) >= span[0] - 0.001 and max(x) <= span[1] + 0.001  # the span's columns alone
    print("zoomed into 200 ms: %d x values there before, %d after" % (coarse, fine))
    # Live again: the window's columns.
    browser.find_element(By.ID, "pause").click()
    wait_until(lambda: browser.execute_script(in_span, name, *span) <= 40 and browser.execute_script(
        "return Math.min(...window.quorvelView.plotData(arguments[0])[0])", name) < span[0] - 1, "the window again")
    writer.close()


def test_a_plot_scrolled_into_view_is_drawn_with_what_came_meanwhile(streams, viewers, browser):
    # Plots out of view are not drawn each frame; the one scrolled to is.
    names = [os.path.join(streams, "eeg%d" % i) for i in range(6)]
    writers = [qv.Writer(n, items=8, rate=100) for n in names]
    for w in writers:
        w.write(np.zeros(8, dtype=np.int32))
    view = viewers(*names)
    browser.get(view.url)
    last = names[-1]

    def plot(expression):
        return browser.execute_script("const p = window.quorvelView.plots.get(arguments[0]); return p && " + expression,
                                      last)

    def drawn(value):
        # The values the canvas was last drawn from (before the montage moves them to their rows).
        return plot("p.data !== null && Array.from(p.data[1]).includes(%d)" % value)
    wait_until(lambda: plot("p.inView === false"), "the last of six montages out of view")
    writers[-1].write(np.full(8, 7, dtype=np.int32))
    browser.execute_script("window.quorvelView.plots.get(arguments[0]).card.scrollIntoView()", last)
    wait_until(lambda: plot("p.inView === true"), "the last plot in view")
    writers[-1].write(np.full(8, 9, dtype=np.int32))
    wait_until(lambda: drawn(7) and drawn(9), "the values written while out of view and since, drawn")
    for w in writers:
        w.close()


def test_event_codes_are_shown_with_the_labels_their_stream_gives(streams, viewers, browser):
    eeg = os.path.join(streams, "eeg")
    codes = os.path.join(streams, "codes")
    writer = qv.Writer(eeg, items=1, rate=100, event_labels={3: "go"})
    marks = qv.Writer(codes, type="Markers", event_labels={7: "stop & <rest>", -1: "bad"})
    view = viewers(eeg, codes)
    browser.get(view.url)
    wait_until(lambda: browser.execute_script("return window.quorvelView.markerStreams.includes(arguments[0])", codes),
               "the marker stream to be asked for")
    writer.write(np.array([0], dtype=np.int32), event=3)
    marks.write(None, event=7)
    marks.write(None, event=5)  # no label
    wait_until(lambda: len(marker_rows(browser)) == 3, "three markers in the table")
    assert sorted((r[0], r[2]) for r in marker_rows(browser)) == [(codes, "5"), (codes, "7 stop & <rest>"),
                                                                   (eeg, "3 go")]
    assert sorted(browser.execute_script("return window.quorvelView.markerLabels()")) == ["3 go", "5", "7 stop & <rest>"]
    writer.close()
    marks.close()
