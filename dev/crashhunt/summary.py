"""The closing summary of dev/sanitize, read from the logs it keeps in DIR.

    python summary.py DIR [--only tests|hunt] [--times BUILD TESTS HUNT]

DIR holds what dev/sanitize wrote there: the test suite's log while recording
(tests-recording.log), the tests that did not pass then (rerun.txt), the log of
their run without the recorder (tests.log), and one log per replay process
(hunt/K.log).  dev/sanitize ends each of these logs with the line
"dev/sanitize: exit status N" once its process has ended.  --only names the one
half run now (the other is repeated from its logs, or not reported); --times
gives the seconds the build, the tests and the crash hunt took.

Prints the summary's lines (the tests, the crash hunt, every sanitizer report
with its kind and first source line, refused huge allocations apart) and exits
1 when a half run now did not run through, a test failed, a replayed call
crashed or a sanitizer reported anything but a refused huge allocation; 0
otherwise.  A half that did not run through is said plainly, with the log that
tells why and its first line of error: a replay process that ended before it
finished (its own Python error, a REPLAY ERROR, a kill) is not a crash of a
replayed call, and its calls are not counted as replayed.
"""

import argparse
import collections
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from asan import REFUSAL, allocation_cap, exception_line, refusal  # noqa: E402

EXIT = re.compile(r"^dev/sanitize: exit status (-?\d+)$", re.M)


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return None


def exit_status(log):
    """The exit status dev/sanitize wrote at the end of `log`; None if it wrote none."""
    found = EXIT.findall(log or "")
    return int(found[-1]) if found else None


def closing_line(log):
    """pytest's closing line: the last line before dev/sanitize's exit status."""
    lines = [x for x in EXIT.sub("", log).splitlines() if x.strip()]
    return lines[-1] if lines else ""


def count(outcome, line):
    """How many tests ended with `outcome` ("passed", "failed", ...) on pytest's closing line."""
    return sum(int(n) for n in re.findall(rf"(\d+) {outcome}", line))


def tests_line(d):
    """The tests' line of the summary and whether they all passed (or were set aside)."""
    rec_path, again_path = os.path.join(d, "tests-recording.log"), os.path.join(d, "tests.log")
    recording, again = read(rec_path), read(again_path)
    if recording is None:
        return f"the recording run wrote no log ({rec_path})", False
    rec_rc = exit_status(recording)
    if rec_rc is None or rec_rc >= 2 or not os.path.exists(os.path.join(d, "rerun.txt")):
        # Killed (a sanitizer report in the test process itself) or stopped short.
        status = "" if rec_rc is None else f"exit {rec_rc}; "
        return f"the recording run did not finish ({status}see {rec_path})", False
    again_rc = exit_status(again) if again is not None else None
    if again_rc is None or again_rc >= 2:
        status = "" if again_rc is None else f"exit {again_rc}; "
        return f"the run without the recorder did not run through ({status}see {again_path})", False
    # A test that failed without the recorder too is a failure; one that passed is set aside.
    last = closing_line(again)
    failed = count("failed", last) + count("error", last)
    line = (f"{count('passed', closing_line(recording))} passed while recording, {count('passed', last)} set aside"
            f" (they look at the function objects) and passed without the recorder, {count('skipped', last)} skipped")
    if failed or again_rc:
        return f"{failed} failed (see {again_path}), {line}", False
    return line, True


def shard_logs(d):
    folder = os.path.join(d, "hunt")
    names = os.listdir(folder) if os.path.isdir(folder) else []
    shards = sorted(int(n[:-4]) for n in names if re.fullmatch(r"\d+\.log", n))
    return [os.path.join(folder, f"{k}.log") for k in shards]


def unfinished(path, log):
    """Why the replay process of `log` did not finish, as one line naming the log."""
    status = exit_status(log)
    ended = "no exit status: stopped with dev/sanitize" if status is None else f"exit status {status}"
    errors = re.findall(r"^REPLAY ERROR (-?\d+) (.*)$", log, re.M)
    if errors:
        child, why = errors[-1]
        return f"{path}: its child failed outside a call (exit status {child}): {why}"
    why = exception_line(log)
    if why is not None:
        return f"{path}: replay.py failed ({ended}): {why}"
    return f"{path}: replay.py ended before it finished ({ended}), no error written"


def hunt_lines(d):
    """The crash hunt's lines of the summary and whether it ran through without a crash."""
    logs = shard_logs(d)
    if not logs:
        calls = os.path.join(d, "calls.pkl")
        if not os.path.exists(calls) or os.path.getsize(calls) == 0:
            return [f"crash hunt: did not run: no recorded calls ({calls}); run the tests half first"], False
        return [f"crash hunt: did not run: no replay process wrote a log in {os.path.join(d, 'hunt')}"], False
    replayed = crashes = refused = killed = finished = 0
    stopped = []
    for path in logs:
        log = read(path)
        crashes += len(re.findall(r"^CRASH ", log, re.M))
        refused += len(re.findall(r"^REFUSED ", log, re.M))
        killed += len(re.findall(r"^KILLED ", log, re.M))
        if re.search(r"^finished$", log, re.M):
            finished += 1
            replayed += sum(int(n) for n in re.findall(r"^(\d+) calls$", log, re.M))
        else:
            stopped.append("  " + unfinished(path, log))
    counts = f"{crashes} crashed"
    if crashes:
        counts += f" (a fault: CRASH above; each call in {d}/hunt/*/crash_N.pkl, its report beside it)"
    counts += f", {refused} ended by a refused huge allocation (not a fault)"
    if killed:
        counts += (f", {killed} killed by the system (KILLED above: out of memory, most likely; not a fault, and "
                   f"not replayed to the end)")
    if not stopped:
        return [f"crash hunt: {replayed} calls replayed, {counts}"], crashes == 0
    if finished == 0 and crashes + refused == 0:
        return [f"crash hunt: did not run: none of its {len(logs)} replay processes finished", *stopped], False
    return [f"crash hunt: did not run through: {len(stopped)} of its {len(logs)} replay processes did not finish",
            *stopped,
            f"crash hunt, what ran: {replayed} calls replayed by the {finished} that finished, {counts}"], False


def report_lines(paths):
    """Each sanitizer report's place and kind once, with its count (the first line of the project's
    sources in the report), refused huge allocations apart; and the counts of both."""
    # The allocator refuses a request over the cap, and under AddressSanitizer that is fatal
    # when operator new made it (asan.py).  The tests and the replay make such requests on
    # purpose: they are listed apart and fail nothing, whichever of its two messages
    # AddressSanitizer gives and whether or not it could name the frames (its symbolizer
    # may itself be out of memory then).
    cap = allocation_cap()
    seen, refused = collections.Counter(), collections.Counter()
    for path in paths:
        text = read(path)
        lines = text.splitlines() if text is not None else []
        for i, line in enumerate(lines):
            m = re.search(r"(\S+:\d+):\d+: runtime error: ([^:0-9]*)", line)
            if m:
                seen[(re.sub(r".*/native/", "native/", m.group(1)), m.group(2).strip())] += 1
                continue
            m = re.search(r"ERROR: AddressSanitizer: (\S+)", line)
            if m:
                stack = []
                for x in lines[i + 1:i + 80]:   # up to the report's end
                    if "SUMMARY: " in x or "ERROR: AddressSanitizer" in x:
                        break
                    stack.append(x)
                at = next((re.search(r"/native/(\S+:\d+)", x).group(1) for x in stack
                           if re.search(r"/native/\S+:\d+", x)), "?")
                big = REFUSAL.search(line)
                if big and refusal(line, cap) is not None:
                    refused["native/" + at] += 1
                elif big:
                    seen[("native/" + at, f"out of memory at a request of {int(big.group(1), 16)} bytes")] += 1
                else:
                    seen[("native/" + at, m.group(1))] += 1
    out = [f"  {n:6d} x {at}: {kind}" for (at, kind), n in sorted(seen.items())]
    out += [f"  {n:6d} x {at}: a huge request refused by the allocator (not a fault)"
            for at, n in sorted(refused.items())]
    return out, sum(seen.values()), sum(refused.values())


def summary(d, only=None, times=None):
    """The summary's lines and the exit status."""
    out, ok = [], True
    if times:
        build, tests, hunt = times
        out.append(f"times: build {build} s, tests {tests} s, crash hunt {hunt} s")
    line, passed = tests_line(d)
    if only in (None, "tests"):
        out.append(f"tests: {line}")
        ok &= passed
    else:
        last = line if os.path.exists(os.path.join(d, "tests-recording.log")) else "none"
        out.append(f"tests: not run now; the last run of them: {last}")
    if only in (None, "hunt"):
        lines, ran = hunt_lines(d)
        out += lines
        ok &= ran
    else:
        out.append("crash hunt: not run now")
    logs = [os.path.join(d, "tests-recording.log"), os.path.join(d, "tests.log"), *shard_logs(d)]
    listing, reports, refused = report_lines(logs)
    out += listing
    out.append(f"sanitizer reports: {reports}, and {refused} refused huge allocations (full text in "
               f"{logs[0]} {logs[1]} {os.path.join(d, 'hunt')}/*.log)")
    return out, 0 if ok and reports == 0 else 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("--only", choices=["tests", "hunt"])
    ap.add_argument("--times", nargs=3, type=int, metavar=("BUILD", "TESTS", "HUNT"))
    opt = ap.parse_args()
    lines, status = summary(os.path.abspath(opt.dir), opt.only, opt.times)
    print(*lines, sep="\n")
    sys.exit(status)


if __name__ == "__main__":
    main()
