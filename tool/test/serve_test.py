"""wqftool serve with the clients of the field: seisplotjs in Node as the
FDSN dataselect client (every sample and time of the real series back
exactly), urllib for the station, availability and /ws/data services, and
a table of hostile requests, each answered without the server stopping or
reading outside the archive.

Run by ctest with WQFTOOL naming the tool, REALDATA the real recordings and
PYTHONPATH the built package."""

import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request
import xml.etree.ElementTree as ET

import numpy as np

try:
    import wqf
except ImportError:   # a build without the Python package (the sanitizers' build): nothing to compare with
    raise SystemExit(77)

TOOL = os.environ["WQFTOOL"]
REAL = pathlib.Path(os.environ["REALDATA"])
HERE = pathlib.Path(__file__).parent


def get(url, data=None, headers=None):
    """(status, body bytes)."""
    req = urllib.request.Request(url, data=data, method="POST" if data is not None else "GET", headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


class Serve(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        work = pathlib.Path(cls.work.name)
        archive = work / "archive"
        for code, source in (("BOU", REAL.parent / "iaga2002" / "BOU20200101vsec.sec"),
                             ("LLO", REAL / "LLOvsec20200106_20200107.txt")):
            subprocess.run([TOOL, "convert", "-q", str(source), "-o", str(archive / code)], check=True)
        (archive / "not a station").mkdir()
        os.symlink("/etc", archive / "ETC")   # a link out of the archive is no station
        cls.archive = archive
        cls.log = open(work / "log", "w+")
        cls.server = subprocess.Popen([TOOL, "serve", str(archive), "--port", "0", "--network", "NT",
                                       "--max-samples", "200000", "--max-data-samples", "5000"],
                                      stdout=subprocess.PIPE, stderr=cls.log, text=True)
        line = cls.server.stdout.readline()
        cls.url = line.split(" at ")[1].split()[0]
        cls.port = int(cls.url.rsplit(":", 1)[1].strip("/"))

    @classmethod
    def tearDownClass(cls):
        cls.server.terminate()
        cls.server.wait(10)
        cls.work.cleanup()

    def dataset(self, code):
        return wqf.open_series([str(self.archive / code)])

    @unittest.skipUnless(shutil.which("node"), "Node.js")
    def test_seisplotjs_reads_every_sample_and_time(self):
        for code, start, end, names in (("BOU", "2020-01-01T00:00:00", "2020-01-01T00:15:00", "HEZF"),
                                        ("LLO", "2020-01-06T00:00:00", "2020-01-06T03:59:59", "XYZ")):
            r = subprocess.run(["node", str(HERE / "seisplotjs_client.mjs"), str(self.port), "NT", code, start, end],
                               capture_output=True, text=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            got = json.loads(r.stdout)
            self.assertEqual([c["channel"] for c in got["channels"]], ["LF" + n for n in names])
            self.assertTrue(all(c["rate"] == 1 for c in got["channels"]))
            series = self.dataset(code)
            a, b = series.index(np.datetime64(start)), series.index(np.datetime64(end)) + 1
            times = [str(t)[:23] + "Z" for t in series.times(a, b).astype("datetime64[ms]")]
            for n, c in zip(names, series.channels):
                trace = got["traces"]["LF" + n]
                want = series.read(c.name, a, b).astype(np.float32)
                self.assertEqual(trace["times"], times, c.name)
                self.assertTrue(np.array_equal(np.array(trace["values"], dtype=np.float32), want), c.name)

    def test_dataselect_is_the_export_and_post_takes_lines(self):
        window = "starttime=2020-01-01T00:00:00&endtime=2020-01-01T00:15:00"
        status, body = get(self.url + "fdsnws/dataselect/1/query?net=NT&sta=BOU&cha=LF%3F&" + window)
        self.assertEqual(status, 200)
        out = pathlib.Path(self.work.name) / "export"
        subprocess.run([TOOL, "export", "-f", "miniseed", str(self.archive / "BOU"), "-o", str(out),
                        "--network", "NT", "--station-code", "BOU"], check=True, stdout=subprocess.DEVNULL)
        exported = out.read_bytes() if out.is_file() else b"".join(p.read_bytes() for p in sorted(out.iterdir()))
        self.assertEqual(body, exported)
        post = b"nodata=404\nNT BOU -- LFH,LFZ 2020-01-01T00:00:00 2020-01-01T00:01:00\n" \
               b"NT LLO -- LFX 2020-01-06T00:00:00 2020-01-06T00:00:10\n"
        status, body = get(self.url + "fdsnws/dataselect/1/query", post)
        self.assertEqual(status, 200)
        self.assertEqual(len(body), 3 * 4096)
        self.assertEqual((get(self.url + "fdsnws/dataselect/1/version")[1], get(self.url + "fdsnws/dataselect/1/query?"
                          "sta=BOU&starttime=2019-01-01&endtime=2019-01-02&nodata=404")[0]), (b"1.1.0\n", 404))

    def test_station_and_availability(self):
        status, text = get(self.url + "fdsnws/station/1/query?level=channel&format=text&sta=BOU")
        self.assertEqual(status, 200)
        rows = [line.split(" | ") for line in text.decode().splitlines()[1:]]
        self.assertEqual([r[3] for r in rows], ["LFH", "LFE", "LFZ", "LFF"])
        self.assertEqual((rows[0][0], rows[0][1], rows[0][4], rows[0][5], rows[0][14]), ("NT", "BOU", "40.137", "-105.237", "1"))
        status, xml = get(self.url + "fdsnws/station/1/query?level=channel")
        ns = {"s": "http://www.fdsn.org/xml/station/1"}
        root = ET.fromstring(xml)
        self.assertEqual([s.get("code") for s in root.iterfind("s:Network/s:Station", ns)], ["BOU", "LLO"])
        self.assertEqual([c.findtext("s:SampleRate", namespaces=ns) for c in root.iterfind(".//s:Channel", ns)], ["1"] * 7)
        status, text = get(self.url + "fdsnws/availability/1/extent?sta=LLO&cha=LFX")
        self.assertEqual(text.decode().splitlines()[1],
                         "NT LLO -- LFX M 1 2020-01-06T00:00:00.000000Z 2020-01-06T04:00:00.000000Z 1 OPEN")
        status, body = get(self.url + "fdsnws/availability/1/query?sta=BOU&cha=LFH&format=json")
        source = json.loads(body)["datasources"][0]
        self.assertEqual(source["timespans"], [["2020-01-01T00:00:00.000000Z", "2020-01-01T00:15:00.000000Z"]])

    def test_ws_data_as_the_export_and_the_products(self):
        base = self.url + "ws/data/?id=BOU&starttime=2020-01-01T00:00:00Z&endtime=2020-01-01T00:14:59Z"
        status, text = get(base + "&elements=H,E,Z,F&format=iaga2002")
        self.assertEqual(status, 200)
        out = pathlib.Path(self.work.name) / "iaga"
        subprocess.run([TOOL, "export", "-f", "iaga2002", str(self.archive / "BOU"), "-o", str(out),
                        "--to", "2020-01-01T00:14:59"], check=True, stdout=subprocess.DEVNULL)
        exported = next(out.iterdir()).read_text()
        data = lambda t: [line for line in t.splitlines() if line[:4].isdigit()]
        self.assertEqual(data(text.decode()), data(exported))
        status, body = get(base + "&elements=H,Z&format=json")
        got = json.loads(body)
        series = self.dataset("BOU")
        self.assertEqual([v["id"] for v in got["values"]], ["H", "Z"])
        self.assertEqual(got["values"][0]["values"], list(series.read("H", 0, 900)))
        self.assertEqual(got["times"][1], "2020-01-01T00:00:01.000Z")
        # One-minute values made on request: those of wqftool filter.
        status, body = get(base + "&elements=H&sampling_period=60&format=json")
        self.assertEqual(status, 200, body)
        minutes = pathlib.Path(self.work.name) / "minutes"
        subprocess.run([TOOL, "filter", "-q", "--interval", "1min", str(self.archive / "BOU"), "-o", str(minutes)],
                       check=True)
        with wqf.open(minutes) as m:
            want = [None if np.isnan(v) else v for v in m.read("H")]
        got = json.loads(body)["values"][0]["values"]
        self.assertEqual(got, want[:len(got)])
        status, body = get(self.url + "ws/data/?id=BOU&starttime=2020-01-01T00:00:00Z&endtime=2020-01-01T00:15:00Z"
                           "&elements=H,E,Z,F,H,E")
        self.assertEqual(status, 400)
        self.assertIn(b"5406 samples (times x elements), more than 5000", body)

    def test_hostile_requests_leave_the_server_whole(self):
        q = self.url + "fdsnws/dataselect/1/query?"
        rows = [
            (q + "starttime=yesterday&endtime=2020-01-02", 400, b"starttime is no time"),
            (q + "starttime=2020-01-02&endtime=2020-01-01", 400, b"endtime is before starttime"),
            (q + "starttime=1900-01-01&endtime=2100-01-01&sta=*", 413, b"more than 200000"),
            (q + "starttime=2020-01-01&endtime=2020-01-01T00:00:10&net=*&sta=*&loc=*&cha=*", 200, b""),
            (q + "sta=..%2F..%2Fetc&starttime=2020-01-01&endtime=2020-01-02", 204, b""),
            (q + "sta=ETC&starttime=2020-01-01&endtime=2020-01-02", 204, b""),
            (q + "bogus=1&starttime=2020-01-01&endtime=2020-01-02", 400, b"unknown parameter 'bogus'"),
            (q + "format=sac&starttime=2020-01-01&endtime=2020-01-02", 400, b"format is miniseed"),
            (q + "sta=BOU", 400, b"starttime and endtime are needed"),
            (self.url + "fdsnws/../../../etc/passwd", 404, b""),
            (self.url + "fdsnws/station/1/query?level=everything", 400, b"level is"),
            (self.url + "ws/data/?id=../../etc", 400, b"no station"),
            (self.url + "ws/data/?id=BOU&sampling_period=7", 400, b"sampling_period is 1, 60, 3600 or 86400"),
        ]
        for url, status, says in rows:
            got, body = get(url)
            self.assertEqual(got, status, f"{url}: {body[:200]}")
            self.assertIn(says, body, url)
            self.assertNotIn(b"root:", body)
        # A body of 10 MB is refused from its declared length, before it is read.
        with socket.create_connection(("127.0.0.1", self.port)) as s:
            s.sendall(b"POST /fdsnws/dataselect/1/query HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10485760\r\n\r\n")
            s.sendall(b"x" * 65536)
            self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 413"))
        # Thousands of idle connections hold no one out, and the server goes on.
        held = []
        try:
            for _ in range(3000):
                held.append(socket.create_connection(("127.0.0.1", self.port)))
            t0 = time.monotonic()
            status, _ = get(self.url + "fdsnws/station/1/query?format=text")
            self.assertEqual(status, 200)
            self.assertLess(time.monotonic() - t0, 5)
        finally:
            for s in held:
                s.close()
        self.assertIsNone(self.server.poll())

    def test_sigterm_stops_with_status_0(self):
        p = subprocess.Popen([TOOL, "serve", str(self.archive), "--port", "0"], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
        self.assertIn("2 stations", p.stdout.readline())
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(10), 0)


if __name__ == "__main__":
    unittest.main()
