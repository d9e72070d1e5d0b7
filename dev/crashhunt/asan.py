"""What the sanitizers print, as dev/sanitize and replay.py read it.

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


def refused_request(err, cap):
    """The size of the request when `err` (a process's standard error) holds one sanitizer
    report and that report is AddressSanitizer refusing a request over the cap; None otherwise."""
    reports = REPORT.findall(err)
    m = REFUSAL.match(reports[0]) if len(reports) == 1 else None
    if m is None:
        return None
    size = int(m.group(1), 16)
    if cap is None:
        return size if "exceeds maximum supported size" in reports[0] else None
    return size if size > cap else None
