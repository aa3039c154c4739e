"""Long calls release the GIL, run side by side from several Python threads with the results they
give alone, and stop at Ctrl-C (KeyboardInterrupt) within about a second."""
import _thread
import math
import os
import random
import signal
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import secompare
from conftest import EXAMPLES, SAMPLES



def first_planes(name, n):
    """The sample with only its first n plane lines: small searches that still take a while."""
    lines = (EXAMPLES / name).read_text().splitlines()
    header = [l for l in lines if not l.startswith("( ") and not l.startswith("Number of SP planes:")]
    planes = [l for l in lines if l.startswith("( ")][:n]
    protein = secompare.parse("\n".join(header + [f"Number of SP planes: {n}"] + planes) + "\n", name=name)
    assert protein.plane_count == n and not protein.warnings
    return protein


A8O = first_planes("1a8o.se", 20)
IL2 = first_planes("il2.se", 30)
HPV = first_planes("1hpv.se", 40)
BIG = secompare.load(EXAMPLES / "1hpv.se")


def long_search_text(n=1000, seed=7):
    """An SE file of n planes on a compact random chain (3.8 A steps): a search of two such
    chains takes seconds even though most of its evaluations are pruned, where a chain against
    itself, or 1hpv against itself, takes a fraction of a second."""
    rng = random.Random(seed)
    at = [0.0, 0.0, 0.0]
    lines = ["Database Code: LONG", "Molecule name: CHAIN", "Classification: TEST",
             f"Number of Atoms: {8 * n}", f"Number of Ca Atoms: {n}", f"Number of SP planes: {n}"]
    for _ in range(n):
        while True:
            d = [rng.uniform(-1.0, 1.0) for _ in range(3)]
            length = math.sqrt(sum(c * c for c in d))
            if 0.1 < length <= 1.0:
                break
        at = [0.98 * (a + 3.8 * c / length) for a, c in zip(at, d)]
        lines.append("(%9.3f,%9.3f,%9.3f) dist.:  11.360 Ene:  14558.126" % tuple(at))
    return "\n".join(lines) + "\n"


LONG = secompare.parse(long_search_text(), name="long.se")
OTHER = secompare.parse(long_search_text(seed=8), name="other.se")


def key(s):
    return (s.score, s.phi, s.theta, s.psi, s.matrix.tobytes(), s.translation.tobytes())


def test_threads_at_once_give_the_results_alone():
    jobs = [(A8O, IL2, "anneal", 1), (IL2, A8O, "anneal", 2), (A8O, HPV, "anneal", 3), (HPV, IL2, "anneal", 4)]
    alone = [key(secompare.superpose(a, b, method=m, seed=s, threads=2)) for a, b, m, s in jobs]
    paths = [EXAMPLES / name for name in SAMPLES] * 8
    matrix = secompare.distance_matrix(paths)
    with ThreadPoolExecutor(max_workers=len(jobs) + 2) as pool:
        searches = [pool.submit(secompare.superpose, a, b, method=m, seed=s, threads=2) for a, b, m, s in jobs]
        matrices = [pool.submit(secompare.distance_matrix, paths, threads=2) for _ in range(2)]
        assert [key(f.result()) for f in searches] == alone
        assert all(np.array_equal(f.result(), matrix) for f in matrices)


def test_thread_counts_beyond_the_hardware_are_capped():
    alone = key(secompare.superpose(A8O, IL2, method="anneal", seed=1, threads=1))
    assert key(secompare.superpose(A8O, IL2, method="anneal", seed=1, threads=100000)) == alone
    items = [A8O, IL2, HPV]
    assert np.array_equal(secompare.distance_matrix(items, threads=10**6), secompare.distance_matrix(items, threads=1))


def test_gil_is_released_during_a_search():
    done = threading.Event()
    thread = threading.Thread(target=lambda: (secompare.superpose(A8O, IL2, method="anneal", seed=1, threads=1),
                                              done.set()))
    ticks = 0
    thread.start()
    while not done.is_set():
        ticks += 1
        time.sleep(0.001)
    thread.join()
    assert ticks > 20  # this thread kept running while the search ran


def _interrupt_timer(delay):
    """A timer that interrupts the main thread and records when it did, so a test measures the
    time from the interrupt to the stop, not the delay before it."""
    fired = []

    def fire():
        fired.append(time.monotonic())
        _thread.interrupt_main()

    return threading.Timer(delay, fire), fired


def test_interrupt_in_process_stops_a_search():
    expected = key(secompare.superpose(A8O, IL2, method="anneal", seed=1, threads=2))
    timer, fired = _interrupt_timer(0.3)
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        secompare.superpose(LONG, OTHER, method="grid", seed=1, threads=2)  # alone: seconds
    elapsed = time.monotonic() - fired[0]
    timer.join()
    assert elapsed < 1.5, elapsed
    # Nothing is left behind: the next search gives what it gave before.
    assert key(secompare.superpose(A8O, IL2, method="anneal", seed=1, threads=2)) == expected


def test_interrupt_stops_a_matrix():
    items = [BIG, A8O, IL2, HPV] * 750  # 4.5 million pairs on one thread
    timer, fired = _interrupt_timer(0.3)
    timer.start()
    try:
        secompare.distance_matrix(items, threads=1)
    except KeyboardInterrupt:
        elapsed = time.monotonic() - fired[0]
    else:
        timer.cancel()
        pytest.skip("the matrix was done before the interrupt")
    timer.join()
    assert elapsed < 1.5, elapsed


SCRIPT = """
import signal, sys, time
# Python leaves SIGINT ignored when it was ignored at start (a job started in the background).
signal.signal(signal.SIGINT, signal.default_int_handler)
import secompare
p = secompare.load(sys.argv[1])
q = secompare.load(sys.argv[2])
print("ready", flush=True)
start = time.monotonic()
try:
    secompare.superpose(p, q, method=sys.argv[3], seed=1, threads=2)
    print("finished")
except KeyboardInterrupt:
    print("interrupted %.3f" % (time.monotonic() - start))
"""


@pytest.mark.parametrize("method", ["grid", "anneal", "global"])
def test_sigint_stops_a_search(method, tmp_path):
    long_file, other_file = tmp_path / "long.se", tmp_path / "other.se"
    long_file.write_text(long_search_text())
    other_file.write_text(long_search_text(seed=8))
    child = subprocess.Popen([sys.executable, "-c", SCRIPT, str(long_file), str(other_file), method],
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        time.sleep(0.3)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=30)
        stopped = time.monotonic() - sent
    finally:
        if child.poll() is None:  # a child that missed the interrupt must not run on
            child.kill()
            child.wait()
    assert child.returncode == 0
    assert out.startswith("interrupted"), out
    # Each method asks between blocks of work, inside one evaluation or one box's bound.
    assert stopped < (5.0 if method == "global" else 1.5), stopped


# The interpreter exits while daemon threads are inside calls: status 0 and nothing on standard
# error, however often it is tried.
EXITS = {
    "superpose": "s.superpose(E + '/1hpv.se', E + '/il2.se', seed=1, threads=2)",
    "matrix": "s.distance_matrix([s.load(E + '/1hpv.se'), s.load(E + '/il2.se')] * 2000, threads=2)",
    "short calls": "[s.energy_distance(E + '/1hpv.se', E + '/il2.se') for _ in iter(int, 1)]",
    "fifo": "s.load(sys.argv[1])",
}


@pytest.mark.parametrize("call", EXITS)
def test_exit_with_calls_in_daemon_threads(call, tmp_path):
    fifo = tmp_path / "fifo.se"
    os.mkfifo(fifo)
    script = ("import secompare as s, sys, threading, time\n"
              f"E = {str(EXAMPLES)!r}\n"
              "for _ in range(3):\n"
              f"    threading.Thread(target=lambda: {EXITS[call]}, daemon=True).start()\n"
              "time.sleep(0.1)\n"
              "sys.exit(0)\n")
    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", script, str(fifo)], capture_output=True, text=True, timeout=60)
        assert (done.returncode, done.stderr) == (0, "")


# FIFOs and devices are read as they come, and Ctrl-C stops the wait.

def test_load_reads_a_fifo(tmp_path):
    fifo = tmp_path / "fifo.se"
    os.mkfifo(fifo)
    data = (EXAMPLES / "il2.se").read_bytes()
    writer = threading.Thread(target=lambda: fifo.write_bytes(data))
    writer.start()
    p = secompare.load(fifo)
    writer.join()
    assert p == secompare.load(EXAMPLES / "il2.se") and p.path == str(fifo)
    writer = threading.Thread(target=lambda: fifo.write_bytes(data))
    writer.start()
    m = secompare.distance_matrix([EXAMPLES / "1a8o.se", fifo])
    writer.join()
    assert m.paths[1] == str(fifo)
    assert m[0, 1] == np.float32(secompare.energy_distance(EXAMPLES / "1a8o.se", EXAMPLES / "il2.se"))


@pytest.mark.parametrize("call", ["load", "distance_matrix", "device"])
def test_interrupt_stops_a_wait_on_a_fifo(call, tmp_path):
    fifo = tmp_path / "fifo.se"
    os.mkfifo(fifo)  # no writer: a plain read would wait for ever
    run = {"load": lambda: secompare.load(fifo),
           "distance_matrix": lambda: secompare.distance_matrix([EXAMPLES / "il2.se", fifo], threads=2),
           "device": lambda: secompare.load("/dev/zero")}[call]  # endless
    timer, fired = _interrupt_timer(0.3)
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        run()
    elapsed = time.monotonic() - fired[0]
    timer.join()
    assert elapsed < 1.5, elapsed


# distance_matrix writes into the array it returns: its peak memory is the result, not twice it.

MEMORY = """
import re, sys
import numpy as np
import secompare
def peak():
    return int(re.search(r"VmHWM:\\s+(\\d+)", open("/proc/self/status").read()).group(1)) * 1024
rng = np.random.default_rng(1)
items = [secompare.Protein.from_arrays(np.zeros((8, 3)), rng.uniform(0, 2e8, 8)) for _ in range(3)] * 1000
secompare.distance_matrix(items[:10], threads=4)
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # resets the peak
before = peak()
m = secompare.distance_matrix(items, threads=4)
print((peak() - before) / m.matrix.nbytes)
"""


@pytest.mark.skipif(os.environ.get("SE_SANITIZED") == "1", reason="the sanitizers' shadow memory counts")
@pytest.mark.skipif(not os.access("/proc/self/clear_refs", os.W_OK), reason="needs Linux's /proc/self/clear_refs")
def test_distance_matrix_memory_is_the_result():
    done = subprocess.run([sys.executable, "-c", MEMORY], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert float(done.stdout) < 1.5, done.stdout  # 3000 x 3000: 36 MB
