"""What a process that ended printed, as dev/sanitize's summary and replay.py
read it: the sanitizers' reports, and the line that says what ended it.

AddressSanitizer refuses a request over its allocation cap (the
`max_allocation_size_mb` of ASAN_OPTIONS; without one, its own maximum).  A
kernel turns such a refusal into MemoryError in the normal build, but under
AddressSanitizer a refusal made by `operator new` aborts instead of throwing
std::bad_alloc.  The tests and the replay ask for such sizes on purpose, so
a refusal over the cap is no fault.
"""

import os
import re

# A sanitizer's report begins with one of these lines.
REPORT = re.compile(r"ERROR: \w+Sanitizer: .*|\S+:\d+:\d+: runtime error: .*")
# AddressSanitizer refusing a request, in either of its two messages, with the size asked for.
REFUSAL = re.compile(r"ERROR: AddressSanitizer: (?:allocator is out of memory trying to allocate|"
                     r"requested allocation size) (0x[0-9a-f]+)")


def allocation_cap():
    """The request size AddressSanitizer refuses above, from ASAN_OPTIONS (None: its own maximum)."""
    m = re.search(r"(?:^|:)max_allocation_size_mb=(\d+)", os.environ.get("ASAN_OPTIONS", ""))
    return int(m.group(1)) << 20 if m and int(m.group(1)) else None


def refusal(report, cap):
    """The size of the request when `report` (the first line of a sanitizer report) is
    AddressSanitizer refusing a request over the cap; None otherwise."""
    m = REFUSAL.search(report)
    if m is None:
        return None
    size = int(m.group(1), 16)
    if cap is None:
        return size if "exceeds maximum supported size" in report else None
    return size if size > cap else None


def refused_request(err, cap):
    """The size of the request when `err` (a process's standard error) holds one sanitizer
    report and that report is AddressSanitizer refusing a request over the cap; None otherwise."""
    reports = REPORT.findall(err)
    return refusal(reports[0], cap) if len(reports) == 1 else None


def exception_line(text):
    """The exception line (type and first line of its message) of the last Python traceback in
    `text`; None when it holds none."""
    lines = text.splitlines()
    starts = [i for i, line in enumerate(lines) if line.startswith("Traceback (most recent call last):")]
    if not starts:
        return None
    # The frames are indented; the exception is the first line after them that is not.
    return next((line.strip() for line in lines[starts[-1] + 1:] if line and not line[0].isspace()), None)


def error_line(err):
    """The line of `err` (a process's standard error) that says what ended the process: the
    exception of its last traceback, else its first sanitizer report, else its first line."""
    line = exception_line(err)
    if line is None:
        m = REPORT.search(err)
        line = m.group(0) if m else next((x for x in err.splitlines() if x.strip()), None)
    return line.strip() if line is not None else "nothing on standard error"
