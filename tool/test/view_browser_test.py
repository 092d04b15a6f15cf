"""wqftool view in a real browser: Debian's headless Chromium driven by
Selenium through chromedriver, on the bundled KRV examples converted into
a series of two datasets with a missing day between them.

Run by ctest with WQFTOOL naming the tool and EXAMPLES the bundled inputs.
"""

import json
import os
import pathlib
import re
import struct
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request
import zlib

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.actions.wheel_input import ScrollOrigin
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

TOOL = os.environ["WQFTOOL"]
EXAMPLES = pathlib.Path(os.environ["EXAMPLES"])
TRACE = (0x1F, 0x4F, 0x9C)   # the trace colour of the page


def png_pixels(data):
    """(width, height, rows of RGBA bytes) of an 8-bit RGB or RGBA PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, idat, width = 8, b"", 0
    while at < len(data):
        n, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + n]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and colour in (2, 6)
            bpp = 4 if colour == 6 else 3
        elif kind == b"IDAT":
            idat += body
        at += 12 + n
    raw, rows, prev = zlib.decompress(idat), [], bytearray(width * bpp)
    stride = width * bpp
    for y in range(height):
        f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return width, height, bpp, rows


def trace_columns(shot, box):
    """The x (page pixels) within box = (x, y, w, h) where a pixel has the trace colour."""
    width, height, bpp, rows = png_pixels(shot)
    x0, y0, w, h = (int(v) for v in box)
    found = set()
    for y in range(max(y0, 0), min(y0 + h, height)):
        row = rows[y]
        for x in range(max(x0, 0), min(x0 + w, width)):
            r, g, b = row[x * bpp:x * bpp + 3]
            if abs(r - TRACE[0]) < 40 and abs(g - TRACE[1]) < 40 and abs(b - TRACE[2]) < 40:
                found.add(x)
    return found


def chromium(work, downloads=None):
    """Headless Chromium at 1280 x 900, a profile of its own in work, the console logged."""
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--window-size=1280,900", "--force-device-scale-factor=1", f"--user-data-dir={work / 'profile'}"):
        options.add_argument(flag)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")   # Chromium will not start as root otherwise
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    if downloads:
        options.add_experimental_option("prefs", {"download.default_directory": str(downloads),
                                                  "download.prompt_for_download": False})
    return webdriver.Chrome(service=Service(executable_path="/usr/bin/chromedriver"), options=options)


class ServedKRV(unittest.TestCase):
    """The bundled KRV examples converted into a series and served by wqftool view with options;
    the browser started by start_browser."""
    options = []

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        work = pathlib.Path(cls.work.name)
        subprocess.run([TOOL, "convert", "-q", str(EXAMPLES), "-o", str(work / "days")], check=True)
        cls.series = str(work / "days" / "KRV*")
        log = work / "log"
        cls.log = open(log, "w+")
        cls.server = subprocess.Popen([TOOL, "view", "--port", "0", *cls.options, cls.series], stdout=cls.log,
                                      stderr=subprocess.STDOUT)
        for _ in range(500):
            m = re.search(r"(http://127\.0\.0\.1:\d+/)(#edit=([0-9a-f]{32}))?", log.read_text())
            if m:
                cls.url, cls.token = m.group(1), m.group(3)
                break
            time.sleep(0.01)
        else:
            raise RuntimeError("the server did not say where it listens: " + log.read_text())
        try:
            cls.driver = cls.start_browser(work)
        except Exception:
            cls.server.kill()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.server.terminate()
        cls.server.wait(10)
        cls.work.cleanup()


class Viewer(ServedKRV):
    @classmethod
    def start_browser(cls, work):
        cls.downloads = work / "downloads"
        cls.downloads.mkdir()
        return chromium(work, cls.downloads)

    def open(self, query=""):
        self.driver.get(self.url + query)   # a new document: nothing loaded until its first window is drawn
        self.wait_loaded()

    def wait_loaded(self, before=None):
        for _ in range(500):
            now = self.driver.execute_script("return document.body && document.body.dataset.loaded")
            if now and now != before:
                time.sleep(0.05)
                return now
            time.sleep(0.01)
        self.fail("the page drew nothing")

    def query(self):
        return dict(re.findall(r"(\w+)=([^&]*)", self.driver.current_url.split("?", 1)[-1]))

    def panels(self):
        return self.driver.find_elements(By.CSS_SELECTOR, "#panels .u-over")

    def test_loads_without_errors_and_draws_every_panel(self):
        self.open()
        errors = [e for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]
        self.assertEqual(errors, [])
        self.assertIn("KRVvsec20240301_20240302", self.driver.find_element(By.ID, "title").get_attribute("title"))
        shot = self.driver.get_screenshot_as_png()
        panels = self.panels()
        self.assertEqual(len(panels), 3)
        for p in panels:
            r = p.rect
            self.assertGreater(len(trace_columns(shot, (r["x"], r["y"], r["width"], r["height"]))), 20)

    def test_ticks_title_legend_and_one_time_axis(self):
        self.open("?from=2024-03-01T00:00:00Z&to=2024-03-05T00:00:00Z")
        t0 = 1709251200   # 2024-03-01T00:00:00Z
        labels = self.driver.execute_script(
            f"return timeLabels(plots[0], [{t0}, {t0 + 28800}, {t0 + 57600}, {t0 + 86400}, {t0 + 115200}])")
        self.assertEqual(labels, ["00:00\n2024-03-01", "08:00", "16:00", "00:00\n2024-03-02", "08:00"])
        days = self.driver.execute_script(f"return timeLabels(plots[0], [{t0}, {t0 + 86400}])")
        self.assertEqual(days, ["2024-03-01", "2024-03-02"])
        title = self.driver.find_element(By.ID, "title").text
        self.assertEqual(title, "KRV 2024-03-01 to 2024-03-05")
        self.assertEqual([e.text for e in self.driver.find_elements(By.CSS_SELECTOR, "#legend span")],
                         ["complete", "partly held", "missing"])
        # The time axis under the last panel only.
        sizes = self.driver.execute_script("return plots.map((u) => u.axes[0]._size)")
        self.assertEqual(sizes[-1], 44)
        self.assertTrue(all(s < 10 for s in sizes[:-1]), sizes)
        # The day the series misses is red in the strip.
        red = self.driver.execute_script("""
            const c = document.getElementById('coverage'), g = c.getContext('2d');
            const x = (1709380800 - info.first) / (info.last - info.first) * c.clientWidth * devicePixelRatio;
            return Array.from(g.getImageData(Math.round(x), 9 * devicePixelRatio, 1, 1).data.slice(0, 3));""")
        self.assertGreater(red[0], 150)
        self.assertLess(red[1], 80)

    def test_keys_and_wheel_move_the_window(self):
        self.open()
        start = self.query()
        window = self.driver.find_element(By.ID, "window").text
        loaded = self.driver.execute_script("return document.body.dataset.loaded")
        ActionChains(self.driver).send_keys(Keys.ARROW_UP).perform()   # zoom in
        loaded = self.wait_loaded(loaded)
        zoomed = self.query()
        self.assertNotEqual(zoomed["from"], start["from"])
        self.assertNotEqual(self.driver.find_element(By.ID, "window").text, window)
        a, b = self.driver.execute_script("return [plots[0].scales.x.min, plots[0].scales.x.max]")
        ActionChains(self.driver).send_keys(Keys.ARROW_RIGHT).perform()   # pan
        loaded = self.wait_loaded(loaded)
        c, d = self.driver.execute_script("return [plots[0].scales.x.min, plots[0].scales.x.max]")
        self.assertAlmostEqual(c - a, (b - a) / 5, delta=1)
        self.assertAlmostEqual(d - c, b - a, delta=1)
        labels = self.driver.execute_script("return timeLabels(plots[0], [plots[0].scales.x.min])")
        ActionChains(self.driver).scroll_from_origin(ScrollOrigin.from_element(self.panels()[0]), 0, -300).perform()
        self.wait_loaded(loaded)
        e, f = self.driver.execute_script("return [plots[0].scales.x.min, plots[0].scales.x.max]")
        self.assertLess(f - e, d - c)   # the wheel zoomed in
        self.assertNotEqual(self.query()["to"], zoomed["to"])
        self.assertNotEqual(self.driver.execute_script("return timeLabels(plots[0], [plots[0].scales.x.min])"), labels)

    def test_hover_shows_the_value_of_a_known_sample_and_a_gap_is_a_break(self):
        # 2024-03-01T03:00:30Z, as wqftool dump gives it
        dump = subprocess.run([TOOL, "dump", self.series, "--from", "2024-03-01T03:00:30", "--to",
                               "2024-03-01T03:00:30"], check=True, capture_output=True, text=True).stdout
        hx = dump.splitlines()[1].split()[1]
        self.open("?from=2024-03-01T03:00:00Z&to=2024-03-01T03:01:00Z")
        over = self.panels()[0]
        x = self.driver.execute_script("return plots[0].valToPos(Date.UTC(2024, 2, 1, 3, 0, 30) / 1000, 'x')")
        ActionChains(self.driver).move_to_element_with_offset(over, int(x - over.rect["width"] / 2), 0).perform()
        time.sleep(0.1)
        readout = self.driver.find_element(By.ID, "readout").text
        self.assertIn("2024-03-01T03:00:30Z", readout)
        self.assertIn(f"Hx {float(hx):g}", readout.replace(f"Hx {hx}", f"Hx {float(hx):g}"))
        # From the first day into the third: the second holds nothing.
        self.open("?from=2024-03-01T00:00:00Z&to=2024-03-03T01:30:00Z")
        shot = self.driver.get_screenshot_as_png()
        r = self.panels()[0].rect
        drawn = trace_columns(shot, (r["x"], r["y"], r["width"], r["height"]))
        pos = lambda t: int(r["x"] + self.driver.execute_script(f"return plots[0].valToPos({t}, 'x')"))
        noon_2nd = pos(1709380800)   # 2024-03-02T12:00:00Z
        self.assertFalse(any(noon_2nd - 40 <= c <= noon_2nd + 40 for c in drawn), "the missing day is bridged")
        self.assertTrue(any(c <= pos(1709272800) for c in drawn))   # the first day's hours are drawn
        self.assertTrue(any(c >= pos(1709424000) for c in drawn))   # and the third day's

    def test_export_downloads_the_window(self):
        self.open("?from=2024-03-01T03:00:00Z&to=2024-03-01T03:00:09Z")
        self.driver.find_element(By.ID, "export-csv").click()
        for _ in range(500):
            files = [f for f in self.downloads.iterdir() if f.suffix == ".csv"]
            if files:
                break
            time.sleep(0.01)
        else:
            self.fail("no download")
        time.sleep(0.1)
        lines = files[0].read_text().splitlines()
        self.assertTrue(lines[0].startswith("time,Hx"))
        self.assertEqual(len(lines), 11)
        self.assertTrue(lines[1].startswith("2024-03-01T03:00:00Z,"))

    def test_a_read_only_viewer_takes_no_flag(self):
        status, _ = post(self.url, {"from": 1709272800, "to": 1709272900, "reason": "spike"}, token="0" * 32)
        self.assertEqual(status, 403)
        self.open()
        self.assertTrue(self.driver.find_element(By.ID, "flagging").get_attribute("hidden"))


def post(url, body, token=None, origin=None, raw=None):
    """(status, text) of a POST to /api/flags."""
    data = raw if raw is not None else json.dumps(body).encode()
    req = urllib.request.Request(url + "api/flags", data=data, method="POST")
    req.add_header("Content-Type", "application/json")
    if token is not None:
        req.add_header("X-Wqf-Token", token)
    if origin is not None:
        req.add_header("Origin", origin)
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()
    except (ConnectionError, urllib.error.URLError) as e:   # a body refused before it was read
        return 413 if raw is not None else -1, str(e)


class FlaggingViewer(ServedKRV):
    """view --allow-edit: a window flagged from the page, through the token."""
    options = ["--allow-edit"]

    @classmethod
    def start_browser(cls, work):
        return chromium(work)

    def flags(self):
        r = subprocess.run([TOOL, "flag", "list", "--json", self.series], capture_output=True, text=True, check=True)
        return json.loads(r.stdout)

    def wait_flags(self, n):
        for _ in range(500):
            if self.driver.execute_script("return document.body.dataset.flags") == str(n):
                time.sleep(0.1)
                return
            time.sleep(0.01)
        self.fail(f"the page does not show {n} flags: " + self.driver.find_element(By.ID, "readout").text)

    def test_flag_a_window_reload_and_see_the_band(self):
        window = "?from=2024-03-01T06:00:00Z&to=2024-03-01T07:00:00Z"
        self.driver.get(self.url + window + "#edit=" + self.token)
        self.wait_flags(0)
        self.assertFalse(self.driver.find_element(By.ID, "flagging").get_attribute("hidden"))
        self.driver.find_element(By.CSS_SELECTOR, "#flag-reason option[value='disturbance']").click()
        self.driver.find_element(By.ID, "flag-comment").send_keys("a truck")
        self.driver.find_element(By.ID, "flag-window").click()
        self.wait_flags(1)
        listed = self.flags()
        self.assertEqual(len(listed), 1)
        self.assertEqual((listed[0]["from"], listed[0]["to"]), ("2024-03-01T06:00:00Z", "2024-03-01T07:00:00Z"))
        self.assertEqual((listed[0]["reason"], listed[0]["comment"], listed[0]["channels"]), ("disturbance", "a truck", None))
        # A new page shows the band over every panel, and the reason under the cursor.
        self.driver.get(self.url + "?from=2024-03-01T05:00:00Z&to=2024-03-01T08:00:00Z")
        self.wait_flags(1)
        for _ in range(500):
            if self.driver.execute_script("return document.body.dataset.loaded"):
                break
            time.sleep(0.01)
        time.sleep(0.2)
        width, height, bpp, rows = png_pixels(self.driver.get_screenshot_as_png())
        for p in self.driver.find_elements(By.CSS_SELECTOR, "#panels .u-over"):
            r = p.rect
            pos = lambda t: int(r["x"] + self.driver.execute_script(f"return plots[0].valToPos({t}, 'x')"))
            y = int(r["y"] + r["height"] * 0.1)
            inside, outside = pos(1709274600), pos(1709269200 + 600)   # 06:30, 05:10
            shade = lambda x: tuple(rows[y][x * bpp:x * bpp + 3])
            self.assertTrue(all(abs(a - b) < 16 for a, b in zip(shade(inside), (248, 217, 184))), shade(inside))
            self.assertTrue(all(v > 245 for v in shade(outside)), shade(outside))
        text = self.driver.execute_script("""
            const u = plots[0]; u.setCursor({left: u.valToPos(1709274600, 'x'), top: 10});
            return document.getElementById('readout').textContent;""")
        self.assertIn("flagged all: disturbance (a truck)", text)

    def test_hostile_posts_are_refused_and_write_nothing(self):
        before = self.flags()
        good = {"from": 1709272800, "to": 1709272900, "reason": "spike"}
        rows = [
            ("no token", post(self.url, good), 403),
            ("a wrong token", post(self.url, good, token="f" * 32), 403),
            ("another origin", post(self.url, good, token=self.token, origin="http://evil.example"), 403),
            ("outside the series", post(self.url, {**good, "from": 1, "to": 2}, token=self.token), 400),
            ("inverted", post(self.url, {**good, "from": 1709272900, "to": 1709272800}, token=self.token), 400),
            ("no reason", post(self.url, {"from": 1709272800, "to": 1709272900}, token=self.token), 400),
            ("not JSON", post(self.url, None, token=self.token, raw=b"{from"), 400),
            ("10 MB", post(self.url, None, token=self.token, raw=b" " * (10 << 20)), 413),
        ]
        for what, (status, text), want in rows:
            self.assertEqual(status, want, f"{what}: {text}")
        self.assertEqual(self.flags(), before)


if __name__ == "__main__":
    unittest.main()
