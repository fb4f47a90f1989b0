"""What a run of bench/run.py measured, and where: the commit and the
machine that the report's first table names."""

from __future__ import annotations

import datetime
import os
import platform
import subprocess
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def git(*args: str) -> str:
    return subprocess.run(["git", "-C", str(ROOT), *args], capture_output=True,
                          text=True).stdout.strip()


# What the run builds and measures: the report's commit names these.
CODE = ("native", "bench", "cmake", "src", "CMakeLists.txt", "pyproject.toml")


def code_differs(commit: str) -> bool:
    """Whether any file of CODE differs from commit, committed or not."""
    paths = ["--", *CODE]
    return bool(git("diff", "--name-only", commit, *paths)
                or git("ls-files", "--others", "--exclude-standard", *paths))


@dataclass(frozen=True)
class Code:
    """The commit that the run measures, HEAD as it starts, and whether the
    tree then differed from it."""

    commit: str
    dirty: bool

    def measured(self) -> str:
        """The report's name for the code measured, once measuring is done:
        a change during the run marks it as much as one before."""
        if not self.commit:
            return "unknown"
        dirty = self.dirty or code_differs(self.commit)
        return self.commit + (" with uncommitted changes" if dirty else "")


def machine(commit: str) -> list[list[str]]:
    cpu = "unknown"
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    cxx = subprocess.run(["c++", "--version"], capture_output=True, text=True).stdout
    gbench = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "libbenchmark-dev"],
                            capture_output=True, text=True).stdout
    return [
        ["Date (UTC)", datetime.datetime.now(datetime.UTC).strftime("%Y-%m-%d %H:%M")],
        ["CPU", f"{cpu}, {os.cpu_count()} logical cores"],
        ["Kernel", f"{platform.system()} {platform.release()}"],
        ["C library", " ".join(platform.libc_ver())],
        ["Compiler", cxx.splitlines()[0] if cxx else "unknown"],
        ["Python", platform.python_version()],
        ["Google Benchmark", gbench or "unknown"],
        ["Commit measured", commit],
    ]
