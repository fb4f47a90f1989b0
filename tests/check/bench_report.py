"""Fails when docs/benchmarks.md no longer describes the code it measured:
when the commit it names has since changed native/, bench/ or
CMakeLists.txt, in a later commit or in the work tree, or when it was
measured on a tree whose code no commit holds. make check-docs runs it;
the cure is `make bench`, then committing what it writes.

    python tests/check/bench_report.py [REPO]
"""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

REPORT = Path("docs") / "benchmarks.md"
MEASURED_CODE = ("native", "bench", "CMakeLists.txt")
# The row bench/run.py writes into the report's machine table.
COMMIT_ROW = re.compile(r"^\| Commit measured \| ([^|]*?) \|$", re.MULTILINE)
UNCOMMITTED = " with uncommitted changes"
ONE_COMMIT = re.compile(r"[0-9a-f]{4,40}")


def git(repo: Path, *args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(["git", "-C", str(repo), *args], capture_output=True, text=True)


def stale(repo: Path) -> str | None:
    """Why the report does not describe the code it measured; None if it does."""
    found = COMMIT_ROW.search((repo / REPORT).read_text())
    if found is None:
        return f"{REPORT} names no commit measured"
    commit = found[1]
    if commit.endswith(UNCOMMITTED):
        return (f"{REPORT} was measured on {commit.removesuffix(UNCOMMITTED)} with uncommitted "
                "changes, on code that no commit holds")
    if not ONE_COMMIT.fullmatch(commit):
        return f"{REPORT} was measured on {commit}, not on one commit"
    if git(repo, "cat-file", "-e", f"{commit}^{{commit}}").returncode != 0:
        if git(repo, "rev-parse", "--is-shallow-repository").stdout.strip() == "true":
            return (f"this clone is shallow and lacks commit {commit}, which {REPORT} names as "
                    "measured, so it cannot tell what changed since (git fetch --unshallow)")
        return f"commit {commit}, which {REPORT} names as measured, is not in this repository"
    # Against the work tree: a change not yet committed counts too.
    changed = git(repo, "diff", "--name-only", commit, "--", *MEASURED_CODE).stdout.split()
    changed += git(repo, "ls-files", "--others", "--exclude-standard", "--",
                   *MEASURED_CODE).stdout.split()
    if changed:
        shown = ", ".join(sorted(changed)[:5]) + (f" and {len(changed) - 5} more"
                                                   if len(changed) > 5 else "")
        return f"{shown} changed since {commit}, which {REPORT} was measured at"
    return None


def main() -> int:
    repo = Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    why = stale(repo)
    if why is not None:
        print(f"benchmark report: {why}. Run make bench, and commit what it writes.",
              file=sys.stderr)
        return 1
    print(f"benchmark report: none of {', '.join(MEASURED_CODE)} changed since the commit measured")
    return 0


if __name__ == "__main__":
    sys.exit(main())
