"""Fair figures for the benchmarks: measurements in A/B pairs, a background load, and tables.

Every figure a benchmark prints is the median over at least five pairs measured in the same
run, A and B alternating (A B, then B A, so a drift of the machine's state falls on both
alike), shown with the spread of the pairs; the best pair may be shown beside it, never
instead. The anchor (A) is the strongest simple form of the same work on the same machine.

Each benchmark runs its pairs twice: on the machine as it is ("quiet") and while a background
load keeps most cores busy ("loaded": stress-ng when installed, else spinning processes).
"""
import contextlib
import multiprocessing
import os
import shutil
import signal
import statistics
import subprocess
import sys
import time

MIN_PAIRS = 5


def measure_pairs(anchor, subject, pairs):
    """Runs anchor() and subject() pairs times each, alternating which goes first. Each returns
    a figure where larger is better (a rate). Returns a list of (anchor, subject) figures."""
    results = []
    for i in range(max(pairs, MIN_PAIRS)):
        if i % 2 == 0:
            a = anchor()
            b = subject()
        else:
            b = subject()
            a = anchor()
        results.append((a, b))
    return results


class Summary:
    """The median of pairs of one comparison, with its spread and the best pair."""

    def __init__(self, results):
        self.results = results
        ratios = sorted(b / a for a, b in results if a > 0)
        self.ratio = statistics.median(ratios)
        self.low, self.high = ratios[0], ratios[-1]
        self.anchor = statistics.median(a for a, _ in results)
        self.subject = statistics.median(b for _, b in results)
        self.best_ratio = max(b for _, b in results) / max(a for a, _ in results)
        self.pairs = len(results)

    def spread(self):
        return "%.2f–%.2f" % (self.low, self.high)


def _spin():
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    while True:
        pass


@contextlib.contextmanager
def background_load(enabled=True):
    """Keeps all cores but one busy while the block runs (nothing when enabled is false)."""
    if not enabled:
        yield "none"
        return
    workers = max(1, (os.cpu_count() or 2) - 1)
    if shutil.which("stress-ng"):
        load = subprocess.Popen(["stress-ng", "--cpu", str(workers), "--cpu-method", "matrixprod",
                                 "--quiet"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        described = "stress-ng --cpu %d" % workers
        try:
            time.sleep(1)
            yield described
        finally:
            load.send_signal(signal.SIGINT)
            try:
                load.wait(timeout=10)
            except subprocess.TimeoutExpired:
                load.kill()
        return
    print("stress-ng is missing (apt-get install stress-ng): spinning processes make the load",
          file=sys.stderr)
    spinners = [multiprocessing.Process(target=_spin, daemon=True) for _ in range(workers)]
    for p in spinners:
        p.start()
    try:
        time.sleep(1)
        yield "%d spinning processes" % workers
    finally:
        for p in spinners:
            p.terminate()
            p.join()


def load_average():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def print_table(title, header, rows):
    """rows: lists of cells; the first row of header names the columns."""
    print(title)
    print()
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join("---" if i == 0 else "---:" for i in range(len(header))) + "|")
    for row in rows:
        print("| " + " | ".join(str(cell) for cell in row) + " |")
    print()


def verdict(value, goal, larger_is_better=True):
    met = value >= goal if larger_is_better else value <= goal
    return "met" if met else "NOT met"
