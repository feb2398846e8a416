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
