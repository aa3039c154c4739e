#!/usr/bin/env python3
"""Times secompare.distance_matrix (the Python module) against sematrix on the same N generated SE
files (default 100: a 100 x 100 matrix, 4950 pairs), both reading the files and computing every
pair, on all cores and on one. Runs alternate, so machine noise hits both alike; medians are shown.
The module's matrix is checked against sematrix's output first.

Usage: /usr/bin/python3 bench/python_matrix.py [BUILD_DIR] [N] [REPEATS]
(BUILD_DIR built with benchmarks and the Python module, default build)
"""
import math
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

build = Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
n = int(sys.argv[2]) if len(sys.argv) > 2 else 100
repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 30
sys.path.insert(0, str(build / "python"))
import secompare  # noqa: E402

with tempfile.TemporaryDirectory() as work:
    data = Path(work) / "data"
    subprocess.run([build / "bench" / "sematrix_gen", data, str(n)], check=True)
    paths = sorted(str(p) for p in data.glob("*.se"))
    for p in paths:
        Path(p).read_bytes()  # warm the page cache

    def sematrix(threads):
        start = time.perf_counter()
        out = subprocess.run([build / "driver" / "sematrix", "--threads", str(threads), "--list", "-"],
                             input="\n".join(paths) + "\n", capture_output=True, text=True, check=True)
        return time.perf_counter() - start, out.stdout

    def module(threads):
        start = time.perf_counter()
        m = secompare.distance_matrix(paths, threads=threads)
        return time.perf_counter() - start, m

    _, tsv = sematrix(0)
    _, m = module(0)
    index = {p: k for k, p in enumerate(paths)}
    for row in tsv.splitlines()[1:]:
        f = row.split("\t")
        d = float(m[index[f[0]], index[f[1]]])
        assert ("nan" if math.isnan(d) else "%f" % d) == f[6], row

    print(f"{n} x {n} distance matrix ({n * (n - 1) // 2} pairs) from {n} SE files, {os.cpu_count()} cores,"
          f" median of {repeats} alternating runs")
    for threads in (0, 1):
        times = {"sematrix": [], "module": []}
        for _ in range(repeats):
            times["sematrix"].append(sematrix(threads)[0])
            times["module"].append(module(threads)[0])
        s, p = statistics.median(times["sematrix"]), statistics.median(times["module"])
        label = "all cores" if threads == 0 else "1 thread"
        print(f"  {label:9}  sematrix process {s * 1e3:7.2f} ms   distance_matrix call {p * 1e3:7.2f} ms"
              f"   ratio module / sematrix {p / s:.2f}")
