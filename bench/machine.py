"""The machine the benchmarks run on: its cores, its load, and a load of our
own to run beside.

    all_cores()             cores this process may run on
    loadavg()               "1-min 5-min 15-min running/total", as /proc/loadavg has them
    BackgroundLoad(n)       n busy processes: `with BackgroundLoad(n): ...`, or start() / stop()
"""

import os
import subprocess
import sys
import time


def all_cores():
    return len(os.sched_getaffinity(0))


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:4])


# Spins until its parent is gone, so that it never outlives a benchmark that
# dies without stopping it.
BUSY = "import os\np = os.getppid()\nwhile os.getppid() == p:\n    for _ in range(200000): pass\n"


class BackgroundLoad:
    """n busy processes (as many as cores by default); each also stops when
    this process dies."""

    def __init__(self, n=None):
        self.n = all_cores() if n is None else n
        self.procs = []

    def start(self, settle=1.0):
        """Start the processes and give them `settle` seconds to get going."""
        for _ in range(self.n):
            self.procs.append(subprocess.Popen([sys.executable, "-c", BUSY], stdin=subprocess.DEVNULL))
        time.sleep(settle)
        return self

    def stop(self):
        for p in self.procs:
            p.terminate()
        for p in self.procs:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.procs = []

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False
