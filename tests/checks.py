"""Checks shared by several test files."""

import contextlib
import itertools
import os
import signal
import socket
import subprocess
import sys

import numpy as np
import pytest

# dev/sanitize runs the suite on a build with AddressSanitizer, whose shadow
# memory alone reserves terabytes of address space: a test that needs a capped
# address space cannot run there.
SANITIZED = os.environ.get("TOVAN_SANITIZED") == "1"
needs_address_limit = pytest.mark.skipif(SANITIZED, reason="caps the address space (sanitized build)")


def bits_equal(a, b):
    """float32 arrays equal bit for bit (any NaN matches any NaN)."""
    a = np.asarray(a, np.float32)
    b = np.asarray(b, np.float32)
    return a.shape == b.shape and bool(np.all((a.view(np.uint32) == b.view(np.uint32)) | (np.isnan(a) & np.isnan(b))))


def model_table(families, name, args, params):
    """A type-generic function's signature table as [(key, qualname)], in table
    order: the product of the type families, first slowest.  `params` lists
    (family, marks) per generic parameter; a mark "arg:r" is a read-only array,
    "arg:w" a writable one and "arg:s" a scalar of that family."""
    carried = {}
    for p, (_, marks) in enumerate(params):
        for m in marks.split():
            arg, access = m.split(":")
            carried[arg] = (p, access)
    rows = []
    for combo in itertools.product(*(families[f] for f, _ in params)):
        parts = []
        for arg in args.split():
            if arg in carried:
                p, access = carried[arg]
                parts.append(("const " if access == "r" else "") + combo[p] + ("" if access == "s" else "[::1]"))
        rows.append(("|".join(combo), f"{name}[{','.join(parts)}]"))
    return rows


def assert_short_team_output(code, cwd):
    """Run `code` (with THREADS replaced) once asking 8 threads from a runtime
    that grants at most 2, once on 1 thread: both must print the same."""
    env = dict(os.environ, OMP_THREAD_LIMIT="2", OMP_DYNAMIC="true")
    a = subprocess.run([sys.executable, "-c", code.replace("THREADS", "8")], capture_output=True, text=True, env=env,
                       cwd=cwd)
    b = subprocess.run([sys.executable, "-c", code.replace("THREADS", "1")], capture_output=True, text=True, cwd=cwd)
    assert a.returncode == 0 and b.returncode == 0, a.stderr + b.stderr
    assert a.stdout == b.stdout


# Start of a subprocess script that edits a C-level table: ctypes access to
# capsules as `api` (PyCapsule_New, PyCapsule_GetPointer, PyCapsule_GetName).
CAPSULE_API = """
import ctypes
api = ctypes.pythonapi
api.PyCapsule_New.restype = ctypes.py_object
api.PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
api.PyCapsule_GetPointer.restype = ctypes.c_void_p
api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
api.PyCapsule_GetName.restype = ctypes.c_char_p
api.PyCapsule_GetName.argtypes = [ctypes.py_object]
"""


# Interrupt tests that need no timing.  The kernel is held by the test-only
# hold (TOVAN_TEST_HOLD, see native/frame/interrupt.hpp) at its first signal
# check: it writes a byte to a pipe there and goes on only once a signal has
# arrived.  A separate process reads that byte and only then signals this one.
_SENDER = """
import os, sys
if os.read(int(sys.argv[1]), 1):
    os.kill(int(sys.argv[2]), int(sys.argv[3]))
    sys.exit(0)
sys.exit(3)
"""


@contextlib.contextmanager
def signal_once_started(signum, serial):
    """Around one kernel call: send `signum` to this process once the kernel
    is held at its first serial signal check (serial=True: lock held, the
    form of single-threaded kernels and of the checks that take the lock
    back) or at the first poll of its interrupt channel (serial=False).  The
    kernel cannot finish before the signal arrives, and the signal is sent only
    once the kernel has started; a kernel that never reaches the hold fails the
    test (no signal is sent then)."""
    r, a = os.pipe()
    wake, old = None, None
    # A shell's background job starts with SIGINT ignored, and Python then
    # leaves it so: give it the interpreter's handler for the test.
    prev = signal.getsignal(signum)
    own = prev in (signal.SIG_IGN, signal.SIG_DFL, None)
    if own:
        signal.signal(signum, signal.default_int_handler)
    if serial:
        # The hold waits until a signal's byte reaches this wake-up descriptor.
        wake = socket.socketpair()
        for s in wake:
            s.setblocking(False)
        old = signal.set_wakeup_fd(wake[1].fileno())
    env = {k: v for k, v in os.environ.items() if k != "TOVAN_TEST_HOLD"}
    sender = subprocess.Popen([sys.executable, "-c", _SENDER, str(r), str(os.getpid()), str(int(signum))],
                              pass_fds=[r], env=env)
    os.close(r)
    os.environ["TOVAN_TEST_HOLD"] = f"{a} {wake[0].fileno()}" if serial else str(a)
    try:
        yield
    finally:
        os.environ.pop("TOVAN_TEST_HOLD", None)
        os.close(a)   # a sender still waiting reads the end of the pipe and sends nothing
        sent = sender.wait() == 0
        if own:
            signal.signal(signum, signal.SIG_DFL if prev is None else prev)
        if serial:
            assert signal.set_wakeup_fd(old) == wake[1].fileno(), "the wake-up descriptor was not restored"
            for s in wake:
                s.close()
    assert sent, "the kernel never reached its signal check"


@contextlib.contextmanager
def raised_at_first_check(exc):
    """SIGALRM, whose handler raises `exc`, sent by another process once the
    kernel is held at its first serial signal check; the kernel must raise it."""
    def handler(signum, frame):
        raise exc

    old = signal.signal(signal.SIGALRM, handler)
    try:
        with pytest.raises(exc):
            with signal_once_started(signal.SIGALRM, serial=True):
                yield
    finally:
        signal.signal(signal.SIGALRM, old)
