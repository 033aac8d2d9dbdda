"""Fair figures for the benchmarks: measurements in A/B pairs, a background load, and tables.

Every figure a benchmark prints is the median over at least five pairs measured in the same
run, A and B alternating (A B, then B A, so a drift of the machine's state falls on both
alike), shown with the spread of the pairs; the best pair may be shown beside it, never
instead. The anchor (A) is the strongest simple form of the same work on the same machine.

Each benchmark runs its pairs twice: on the machine as it is ("quiet") and while a background
load keeps most cores busy ("loaded": stress-ng when installed, else spinning processes).

With --cpus LIST (e.g. 10-14) everything a benchmark starts runs on those cores only: the
script pins itself before it starts anything, so the daemon, the anchors, the clients and the
background load inherit the set. The tables name the cores and how busy the others were.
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


def parse_cpus(text):
    """"10-14" or "0,2,4-6" -> a set of core numbers."""
    cores = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cores.update(range(int(first), int(last or first) + 1))
    return cores


def add_cpus_argument(parser):
    parser.add_argument("--cpus", metavar="LIST",
                        help="run everything on these cores only, e.g. 10-14 (default: all)")


def pin(args):
    """Pins this process (and so everything it starts) to the cores of --cpus, and starts
    watching how busy the other cores are."""
    global _others
    if args.cpus:
        os.sched_setaffinity(0, parse_cpus(args.cpus))
    _others = _CoreMeter(set(range(os.cpu_count() or 1)) - os.sched_getaffinity(0))


def cpus():
    """The number of cores this run may use."""
    return len(os.sched_getaffinity(0))


def _ranges(cores):
    cores, out = sorted(cores), []
    for c in cores:
        if out and out[-1][1] == c - 1:
            out[-1][1] = c
        else:
            out.append([c, c])
    return ",".join("%d" % a if a == b else "%d-%d" % (a, b) for a, b in out)


class _CoreMeter:
    """How busy a set of cores was between its start and a reading (from /proc/stat)."""

    def __init__(self, cores):
        self.cores = cores
        self.start = self._read()

    def _read(self):
        busy = total = 0
        with open("/proc/stat") as f:
            for line in f:
                name = line.split()[0]
                if name.startswith("cpu") and name[3:].isdigit() and int(name[3:]) in self.cores:
                    values = [int(v) for v in line.split()[1:]]
                    idle = values[3] + values[4]
                    total += sum(values[:8])
                    busy += sum(values[:8]) - idle
        return busy, total

    def busy_percent(self):
        busy, total = self._read()
        return 100.0 * (busy - self.start[0]) / max(1, total - self.start[1])


_others = None


def machine():
    """Names the cores of the run and says how busy the others were meanwhile."""
    mine = os.sched_getaffinity(0)
    text = "cores %s (%d of %d)" % (_ranges(mine), len(mine), os.cpu_count())
    if _others is not None and _others.cores:
        text += "; the other cores %s were %.0f %% busy meanwhile" % (
            _ranges(_others.cores), _others.busy_percent())
    return text + "; load average %s at the end" % load_average()


def _spin():
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    while True:
        pass


@contextlib.contextmanager
def background_load(enabled=True):
    """Keeps all cores of the run but one busy while the block runs (nothing when enabled is
    false)."""
    if not enabled:
        yield "none"
        return
    workers = max(1, cpus() - 1)
    if shutil.which("stress-ng"):
        load = subprocess.Popen(["stress-ng", "--cpu", str(workers), "--cpu-method", "matrixprod",
                                 "--taskset", _ranges(os.sched_getaffinity(0)), "--quiet"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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
