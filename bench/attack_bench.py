#!/usr/bin/python3
"""The hostile review of appends, journals, inputs and the viewer, counted.

  bench/attack_bench.py [KILLS] [MUTANTS]   (default 200 and 20000; build/ must be built,
                                            or CORVANE_BUILD names another build folder)

1. KILLS --replace appends killed at random moments, each rolled back from
   another folder that holds a dataset of the same relative path: the killed
   dataset is all old or all new, the other one untouched.
2. KILLS // 2 rollbacks killed at random moments: all old or all new after
   the next run.
3. 40 rounds of two --into writers of different days into one dataset at
   once: both days in, every time.
4. Journals damaged (cut, a byte flipped, emptied) or planted (another
   file, a terabyte, another channel): refused with the dataset, and no
   other file touched.
5. MUTANTS ImagCDF files and MUTANTS // 4 miniSEED files with bytes changed
   at random (the miniSEED ones in the counts and blockettes): crashes
   (a signal), hangs (over 20 s) and the largest peak memory.
6. A gzip bomb (an IAGA-2002 header and 1 GiB of zeros in 1 MB): the peak
   memory of its import.
7. A series of 5000 day datasets: the time of wqftool info over it.
8. wqftool view: a request for another Host; 500 slow clients and the time
   of a normal request among them.
"""
import os
import pathlib
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

root = pathlib.Path(__file__).resolve().parent.parent
build = pathlib.Path(os.environ.get("CORVANE_BUILD", root / "build"))
wqftool = str(build / "wqftool")
kills = int(sys.argv[1]) if len(sys.argv) > 1 else 200
mutants = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
work = pathlib.Path(tempfile.mkdtemp(prefix="attack-bench."))
rng = random.Random(3)
iaga = root / "converter/test/data/iaga2002"
sys.path.insert(0, str(build / "python"))
import numpy as np  # noqa: E402
import wqf  # noqa: E402


def run(cmd, cwd=None, check=True):
    return subprocess.run(cmd, cwd=cwd, check=check, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode


def view(base):
    try:
        with wqf.open(base) as ds:
            return (ds.length, tuple(np.nan_to_num(ds.read(c.channel), nan=2e38).tobytes() for c in ds.channels))
    except wqf.Error:
        return None


def files_of(base):
    return [p for p in base.parent.iterdir() if p.name.startswith(base.name + ".")]


def snapshot(base):
    return {p.name: p.read_bytes() for p in files_of(base)}


def restore(base, saved):
    for p in files_of(base):
        p.unlink()
    for name, data in saved.items():
        (base.parent / name).write_bytes(data)


def day_text(day, values):
    lines = "".join(f"{v:.2f} -18968.5 {k % 313}\n" for k, v in enumerate(values))
    return f"LLOvsec202001{day:02d}_202001{day + 1:02d}.txt", "LLOU LLOV LLOW\n" + lines


def appends_and_rollbacks():
    a, b = work / "A", work / "B"
    for d in (a, b):
        (d / "ds").mkdir(parents=True)
    name, text = day_text(6, [8000 + k % 977 for k in range(86401)])
    (a / name).write_text(text)
    run([wqftool, "convert", "-q", "--into", "ds/LLO", name], cwd=a)
    (b / name).write_text(day_text(6, [k % 1000 for k in range(86401)])[1])
    run([wqftool, "convert", "-q", "--into", "ds/LLO", name], cwd=b)
    other = snapshot(b / "ds/LLO")
    changed = [8000 + k % 977 + (0.5 if k % 5000 == 1 else 0) for k in range(86401)]
    name2, text2 = day_text(6, changed + [9000 + k % 13 for k in range(86400)])
    name2 = "LLOvsec20200106_20200108.txt"
    (a / name2).write_text(text2)
    old_files, old = snapshot(a / "ds/LLO"), view(a / "ds/LLO")
    t0 = time.monotonic()
    run([wqftool, "convert", "-q", "--replace", "--into", "ds/LLO", name2], cwd=a)
    whole = time.monotonic() - t0
    new = view(a / "ds/LLO")
    counts = {"old": 0, "new": 0, "mixed": 0, "other changed": 0, "rolled back": 0}
    for _ in range(kills):
        restore(a / "ds/LLO", old_files)
        p = subprocess.Popen([wqftool, "convert", "-q", "--replace", "--into", "ds/LLO", name2], cwd=a,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(rng.uniform(0, whole))
        p.send_signal(signal.SIGKILL)
        p.wait()
        counts["rolled back"] += (a / "ds/LLO.wqf-journal").exists()
        run([wqftool, "convert", "-q", "--into", "../A/ds/LLO"], cwd=b)
        now = view(a / "ds/LLO")
        counts["old" if now == old else "new" if now == new else "mixed"] += 1
        counts["other changed"] += snapshot(b / "ds/LLO") != other
    print(f"{'killed appends':30s} {kills}: " + ", ".join(f"{k} {v}" for k, v in counts.items()) +
          f" (an append takes {whole * 1000:.0f} ms)")
    # Rollbacks killed: the journal of a writer killed before it moves the
    # new header into place, rolled back by a run that is killed in turn.
    # That is the writer's last rename (of the preloaded shim's count) before
    # which a journal stands; found by trying each.
    shim = str(build / "converter/libfail_io.so")
    paused = work / "paused"

    def killed_before(rename):
        restore(a / "ds/LLO", old_files)
        paused.unlink(missing_ok=True)
        env = {**os.environ, "LD_PRELOAD": shim, "PAUSE_BEFORE": f"rename:{rename}", "PAUSE_FILE": str(paused)}
        p = subprocess.Popen([wqftool, "convert", "-q", "--replace", "--into", "ds/LLO", name2], cwd=a, env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while not paused.exists() and p.poll() is None:
            time.sleep(0.001)
        reached = p.poll() is None
        p.send_signal(signal.SIGKILL)
        p.wait()
        return reached and (a / "ds/LLO.wqf-journal").exists()

    journalled = [k for k in range(1, 30) if killed_before(k)]
    if not journalled:
        raise SystemExit("no rename of the append has a journal before it")
    header_move = journalled[-1]
    counts = {"old": 0, "new": 0, "mixed": 0, "journals": 0}
    for _ in range(kills // 2):
        counts["journals"] += killed_before(header_move)
        r = subprocess.Popen([wqftool, "repair", "ds/LLO"], cwd=a, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(rng.uniform(0, 0.01))
        r.send_signal(signal.SIGKILL)
        r.wait()
        run([wqftool, "repair", "ds/LLO"], cwd=a)
        now = view(a / "ds/LLO")
        counts["old" if now == old else "new" if now == new else "mixed"] += 1
    print(f"{'killed rollbacks':30s} {kills // 2}: " + ", ".join(f"{k} {v}" for k, v in counts.items()) +
          f" (killed before rename {header_move})")


def concurrent_writers():
    d = work / "two"
    d.mkdir()
    days = [day_text(k, [100 * k + j % 100 for j in range(86400)]) for k in (6, 7)]
    for n, t in days:
        (d / n).write_text(t)
    whole = 0
    for _ in range(40):
        shutil.rmtree(d / "ds", ignore_errors=True)
        run([wqftool, "convert", "-q", "--into", str(d / "ds/LLO"), str(d / days[0][0])])
        ps = [subprocess.Popen([wqftool, "convert", "-q", "--into", str(d / "ds/LLO"), str(d / n)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for n, _ in days]
        ok = all(p.wait() == 0 for p in ps)
        with wqf.open(d / "ds/LLO") as ds:
            whole += ok and np.count_nonzero(~np.isnan(ds.read(1))) == 2 * 86400
    print(f"{'two writers at once':30s} 40 rounds: {whole} whole")


def journals():
    d = work / "journals"
    d.mkdir()
    (d / "keep.txt").write_text("keep")
    base = d / "J"
    wqf.create(base, "2020-01-01", np.timedelta64(1, "s"), {"X": np.arange(1000.0)})
    header = (d / "J.wqf").read_bytes()

    def journal(files, magic=b"wqfJRNL2", head=header):
        t = magic + struct.pack("<Q", len(head)) + head + struct.pack("<I", len(files))
        for channel, size in files:
            t += struct.pack("<Iq", channel, size)
        t += struct.pack("<I", 0) + b"END!"
        h = 14695981039346656037
        for c in t:
            h = ((h ^ c) * 1099511628211) % 2 ** 64
        return t + struct.pack("<Q", h)

    valid = journal([(1, 4000)])
    cases = {"cut to half": valid[:len(valid) // 2], "cut by a byte": valid[:-1], "emptied": b"",
             "a byte flipped": valid[:30] + bytes([valid[30] ^ 1]) + valid[31:],
             "a terabyte": journal([(1, 1 << 40)]), "another channel": journal([(9, 0)]),
             "another file": journal([(1, 0)], head=header.replace(b"J.1", b"keep.txt"))}
    refused = untouched = 0
    before = (d / "J.1").read_bytes()
    for label, text in cases.items():
        (d / "J.wqf-journal").write_bytes(text)
        r = subprocess.run([wqftool, "info", str(base)], capture_output=True, text=True)
        refused += r.returncode == 1 and "damaged or is not this dataset's" in r.stderr
        run([wqftool, "convert", "-q", "--into", str(base)], check=False)
        untouched += (d / "J.1").read_bytes() == before and (d / "keep.txt").read_text() == "keep"
        (d / "J.wqf-journal").unlink()
    print(f"{'damaged or planted journals':30s} {len(cases)}: {refused} refused, {untouched} with nothing touched")


def peak_kb(cmd, timeout=20):
    """Runs cmd: its exit status (negative for a signal, None for a hang) and its peak memory in kB."""
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    end = time.monotonic() + timeout
    while True:
        pid, status, usage = os.wait4(p.pid, os.WNOHANG)
        if pid:
            p.returncode = status
            return (-os.WTERMSIG(status) if os.WIFSIGNALED(status) else os.WEXITSTATUS(status)), usage.ru_maxrss
        if time.monotonic() > end:
            p.kill()
            _, _, usage = os.wait4(p.pid, 0)
            return None, usage.ru_maxrss
        time.sleep(0.002)


def mutated(label, good, count, where):
    d = work / label
    d.mkdir()
    crashes = hangs = 0
    peak = 0
    for k in range(count):
        b = bytearray(good)
        for _ in range(rng.randint(1, 4)):
            b[where(len(b))] = rng.randrange(256)
        f = d / f"m.{label}"
        f.write_bytes(b)
        status, kb = peak_kb([wqftool, "convert", "-q", str(f), "-o", str(d / "out")])
        crashes += status is not None and status < 0
        hangs += status is None
        peak = max(peak, kb)
        shutil.rmtree(d / "out", ignore_errors=True)
    print(f"{'mutated ' + label:30s} {count}: {crashes} crashes, {hangs} hangs, peak memory {peak / 1024:.0f} MB")


def inputs():
    d = work / "inputs"
    d.mkdir()
    run([wqftool, "convert", "-q", str(iaga / "bou20141101vmin.min"), "-o", str(d)])
    run([wqftool, "export", str(d / "bou20141101vmin"), "-f", "imagcdf", "-o", str(d / "cdf")])
    good = next((d / "cdf").glob("*.cdf")).read_bytes()
    mutated("cdf", good, mutants, lambda n: rng.randrange(n))
    run([wqftool, "export", str(d / "bou20141101vmin"), "-f", "miniseed", "-o", str(d / "m.mseed")])
    good = (d / "m.mseed").read_bytes()
    mutated("mseed", good, mutants // 4, lambda n: rng.randrange(n // 4096) * 4096 + 30 + rng.randrange(34))
    bomb = d / "bomb.min.gz"
    subprocess.run(f"(head -n 24 {iaga / 'bou20141101vmin.min'}; head -c 1073741824 /dev/zero) | gzip -c > {bomb}",
                   shell=True, check=True)   # an IAGA-2002 header, then a line of a gigabyte
    status, kb = peak_kb([wqftool, "convert", "-q", str(bomb), "-o", str(d / "bomb")], timeout=120)
    print(f"{'gzip bomb':30s} {bomb.stat().st_size / 1e6:.1f} MB of 1 GiB: exit {status}, peak memory {kb / 1024:.0f} MB")


def big_series():
    d = work / "many"
    d.mkdir()
    for k in range(5000):
        wqf.create(d / f"D{k:05d}", np.datetime64("2000-01-01") + np.timedelta64(k, "D"), np.timedelta64(1, "D"),
                   {"X": [float(k)]})
    t0 = time.monotonic()
    run([wqftool, "info", str(d)])
    print(f"{'a series of 5000 datasets':30s} info in {time.monotonic() - t0:.2f} s")


def viewer():
    d = work / "view"
    d.mkdir()
    run([wqftool, "convert", "-q", str(iaga / "BOU20200101vsec.sec"), "-o", str(d)])
    p = subprocess.Popen([wqftool, "view", "--port", "0", str(d / "BOU20200101vsec")], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)
    port = int(p.stdout.readline().split(":")[-1].split("/")[0])

    def ask(text):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(text.encode())
        out = b""
        while chunk := s.recv(65536):
            out += chunk
        s.close()
        return out.decode(errors="replace")

    other = ask(f"GET /api/info HTTP/1.1\r\nHost: evil.example:{port}\r\n\r\n").split(" ")[1]
    slow = []
    for _ in range(500):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        slow.append(s)
    worst = 0
    for _ in range(5):
        for s in slow:
            s.send(b"X-Slow: 1\r\n")
        t0 = time.monotonic()
        ask(f"GET /api/info HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n")
        worst = max(worst, time.monotonic() - t0)
        time.sleep(2)
    for s in slow:
        s.close()
    p.send_signal(signal.SIGINT)
    p.wait()
    print(f"{'viewer':30s} Host evil.example: {other}; with 500 slow clients a request in at most {worst * 1000:.0f} ms")


try:
    appends_and_rollbacks()
    concurrent_writers()
    journals()
    inputs()
    big_series()
    viewer()
finally:
    shutil.rmtree(work)
