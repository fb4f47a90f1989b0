"""Judges the ThreadSanitizer logs of a test run: a report with a frame of
mivra's code (its sources, its modules or the test helpers) fails the run;
reports inside CPython alone are counted and named, not ours to fix.

    python tsan_reports.py SOURCE_TREE LOG_DIR
"""

from __future__ import annotations

import re
import sys
from pathlib import Path

START = "WARNING: ThreadSanitizer:"
END = "SUMMARY: ThreadSanitizer:"
# Modules and helpers by file name, as a frame names its object file
# ("(_weave.cpython-314t-x86_64-linux-gnu.so+0x1234)"): frames without debug
# lines still match.
MODULES = re.compile(r"[(/](_weave|_sorvane|_mivra_[a-z_]+)\.[^/ ()]*\.so\b")


def reports(log: str) -> list[str]:
    """Each report of one log, from its warning to its summary line. A fatal
    runtime error is a report too: it ends the process without a summary."""
    found: list[str] = []
    current: list[str] | None = None
    for line in log.splitlines():
        if START in line:
            current = []
        elif current is None and "ThreadSanitizer" in line and ("FATAL" in line or "CHECK failed" in line):
            found.append(line)
            continue
        if current is not None:
            current.append(line)
            if END in line:
                found.append("\n".join(current))
                current = None
    if current is not None:
        found.append("\n".join(current))
    return found


def ours(report: str, tree: Path) -> bool:
    sources = (f"{tree}/native/", f"{tree}/tests/")
    return bool(MODULES.search(report)) or any(source in report for source in sources)


def main(tree: Path, logs: Path) -> int:
    found = [(path, report) for path in sorted(logs.iterdir()) for report in reports(path.read_text())]
    mine = [(path, report) for path, report in found if ours(report, tree)]
    for path, report in mine:
        print(f"---- {path.name} ----\n{report}")
    for path, report in found:
        if (path, report) not in mine:
            summary = report.splitlines()[-1].strip()
            print(f"CPython only ({path.name}): {summary}")
    print(f"ThreadSanitizer: {len(found)} reports, {len(mine)} with a frame of mivra's code (logs in {logs})")
    return 1 if mine else 0


if __name__ == "__main__":
    sys.exit(main(Path(sys.argv[1]), Path(sys.argv[2])))
