#!/usr/bin/python3
"""Kills, races and the cost of --sync, counted rather than timed.

  bench/kill_bench.py [KILLS] [ROUNDS]     (default 200 and 300; build/ must be built)

1. KILLS reruns of corvane, and of wqftool convert -j 8, each killed (SIGKILL)
   at a random moment of its run, over an older dataset: after each kill the
   dataset is the old one, the new one, or missing its header because the
   kill fell inside the commit (counted: "missing"), which the next run
   finishes.
2. 4 runners of ROUNDS tiny conversions each into one output directory at
   once: every run must succeed.
3. KILLS exports (CSV) killed at random moments: temporary files left before
   and after the next export to the same place.
4. The cost of --sync: 200 one-day conversions with and without it.
"""
import os
import pathlib
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

root = pathlib.Path(__file__).resolve().parent.parent
corvane, wqftool = str(root / "build/corvane"), str(root / "build/wqftool")
kills = int(sys.argv[1]) if len(sys.argv) > 1 else 200
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 300
work = pathlib.Path(tempfile.mkdtemp(prefix="kill-bench."))
rng = random.Random(1)


sys.path.insert(0, str(root / "build/python"))
import numpy as np  # noqa: E402
import wqf  # noqa: E402


def dataset(base):
    """What the dataset reads as through the library (whatever files stand
    under its names), or None when it does not open."""
    try:
        with wqf.open(base) as ds:
            return (ds.date, ds.length, tuple(np.nan_to_num(ds.read(c.channel), nan=2e38).tobytes()
                                              for c in ds.channels))
    except wqf.Error:
        return None


def run(cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def killed_reruns(label, cmd_of):
    name = "abcdefg20230605_20230615"
    inp, out = work / label / "in", work / label / "out"
    inp.mkdir(parents=True)
    out.mkdir()
    a = "h\n" + "1 2 3\n" * 600000
    b = "h\n" + "".join(f"{k % 1000}.5 -7 8\n" for k in range(600000))
    src = inp / (name + ".txt")
    src.write_text(b)
    run(cmd_of(inp, out))
    t0 = time.monotonic()
    run(cmd_of(inp, out))   # the run that is killed: its length
    whole = time.monotonic() - t0
    new = dataset(out / name)
    src.write_text(a)
    run(cmd_of(inp, out))
    old = dataset(out / name)
    counts = {"old": 0, "new": 0, "missing": 0, "mixed": 0, "finished": 0}
    for _ in range(kills):
        src.write_text(a)
        run(cmd_of(inp, out))
        src.write_text(b)
        p = subprocess.Popen(cmd_of(inp, out), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(rng.uniform(0, whole * 1.1))
        p.send_signal(signal.SIGKILL)
        p.wait()
        now = dataset(out / name)
        if now is None:
            counts["missing"] += 1
            run(cmd_of(inp, out))   # the next run finishes the commit
            counts["finished"] += dataset(out / name) == new
        else:
            counts["old" if now == old else "new" if now == new else "mixed"] += 1
    print(f"{label:28s} {kills} kills: " + ", ".join(f"{k} {v}" for k, v in counts.items()) +
          f" (a run takes {whole * 1000:.0f} ms)")


def concurrent_tiny():
    out = work / "race" / "out"
    out.mkdir(parents=True)
    failures = []

    def runner(k):
        for i in range(rounds):
            d = work / "race" / f"in{k}-{i}"
            d.mkdir()
            (d / f"r{k:02d}{i:04d}20230605_20230606.txt").write_text("h\n1 2 3\n")
            r = subprocess.run([corvane, str(d), str(out)], capture_output=True, text=True)
            if "Blad" in r.stderr or "error" in r.stderr.lower():
                failures.append(r.stderr)
            shutil.rmtree(d)

    threads = [threading.Thread(target=runner, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    made = len(list(out.glob("*.wqf")))
    print(f"{'concurrent tiny conversions':28s} 4 x {rounds}: {len(failures)} failed, {made} datasets made")


def killed_exports():
    d = work / "export"
    d.mkdir()
    base = d / "K"
    subprocess.run([sys.executable, "-c", f"""
import sys; sys.path.insert(0, {str(root / 'build/python')!r})
import wqf, numpy as np, datetime
v = np.arange(2000000) % 1000 + 0.25
wqf.create({str(base)!r}, "2020-01-01", datetime.timedelta(seconds=1), {{"H": v, "Z": v}}, site="KRV")
"""], check=True)
    cmd = [wqftool, "export", str(base), "-f", "csv", "-o", str(d / "k.csv")]
    t0 = time.monotonic()
    run(cmd)
    whole = time.monotonic() - t0
    for mode, env in (("unnamed", {}), ("named", {"LD_PRELOAD": str(root / "build/converter/libfail_io.so"),
                                                   "FAIL_TMPFILE": "1"})):
        left_before = 0
        for _ in range(kills // 2):
            p = subprocess.Popen(cmd, env={**os.environ, **env}, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(rng.uniform(0, whole))
            p.send_signal(signal.SIGKILL)
            p.wait()
            left_before = max(left_before, len(list(d.glob(".k.csv.part-*"))))
        subprocess.run(cmd, env={**os.environ, **env}, check=True, stdout=subprocess.DEVNULL)
        left_after = len(list(d.glob(".k.csv.part-*")))
        print(f"{'killed exports (' + mode + ')':28s} {kills // 2} kills: at most {left_before} temporary files "
              f"left, {left_after} after the next export")


def sync_cost():
    inp = work / "sync" / "in"
    inp.mkdir(parents=True)
    line = "".join(f"{k % 1000}.25 -7.5 8\n" for k in range(86400))
    for i in range(200):
        (inp / f"s{i:06d}20230605_20230606.txt").write_text("h\n" + line)
    times = {}
    for flag in ("", "--sync"):
        out = work / "sync" / ("out" + flag)
        best = None
        for _ in range(3):
            shutil.rmtree(out, ignore_errors=True)
            t0 = time.monotonic()
            run([wqftool, "convert", "-q"] + ([flag] if flag else []) + [str(inp), "-o", str(out)])
            best = min(best or 1e9, time.monotonic() - t0)
        times[flag or "plain"] = best
    print(f"{'--sync':28s} 200 one-day files: {times['plain']:.2f} s plain, {times['--sync']:.2f} s with --sync "
          f"({times['--sync'] / times['plain']:.2f} x)")


try:
    killed_reruns("corvane", lambda i, o: [corvane, str(i), str(o)])
    killed_reruns("wqftool convert -j 8", lambda i, o: [wqftool, "convert", "-q", "-j", "8", str(i), "-o", str(o)])
    concurrent_tiny()
    killed_exports()
    sync_cost()
finally:
    shutil.rmtree(work)
