"""Answers the benchmark questions and writes docs/benchmarks.md and
docs/benchmarks.png. Each question is a module of bench/questions (its
docstring says what one provides); this only runs them, derives each one's
figures once, and puts their answers together.

Started by `make bench`, which builds the benchmarks first (build/bench)
and an environment for each free-threaded interpreter (--free-threaded).
"""

from __future__ import annotations

import argparse
import datetime
import importlib
import json
import math
import os
import platform
import subprocess
from pathlib import Path
from types import ModuleType

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402

from common import Answer, Bench, Json, md_table  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent

# In the report's order.
QUESTIONS = (
    "native_cost_per_destructor",
    "unregistration",
    "python_call_path",
    "python_thread_exit",
    "memory_per_registration",
    "road",
    "per_thread",
    "instruction_profile",
    "stable_abi",
    "free_threaded_scaling",
)
PANEL_COLUMNS = 3


def machine() -> list[list[str]]:
    cpu = "unknown"
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    cxx = subprocess.run(["c++", "--version"], capture_output=True, text=True).stdout
    gbench = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "libbenchmark-dev"],
                            capture_output=True, text=True).stdout
    commit = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip()
    changed = subprocess.run(["git", "-C", str(ROOT), "status", "--porcelain", "--", ".",
                              ":!docs"], capture_output=True, text=True).stdout.strip()
    if commit and changed:
        commit += " with uncommitted changes"
    return [
        ["Date (UTC)", datetime.datetime.now(datetime.UTC).strftime("%Y-%m-%d %H:%M")],
        ["CPU", f"{cpu}, {os.cpu_count()} logical cores"],
        ["Kernel", f"{platform.system()} {platform.release()}"],
        ["C library", " ".join(platform.libc_ver())],
        ["Compiler", cxx.splitlines()[0] if cxx else "unknown"],
        ["Python", platform.python_version()],
        ["Google Benchmark", gbench or "unknown"],
        ["Commit measured", commit or "unknown"],
    ]


def results_of(bench: Bench, questions: dict[str, ModuleType], measure: set[str], cpu: int
               ) -> tuple[Json, dict[str, Json]]:
    """Where the last measurement ran, and every question's raw results:
    measured now, or as the last run left them."""
    store = bench.build / "results"
    if measure:
        store.mkdir(exist_ok=True)
    results: dict[str, Json] = {}
    for name, module in questions.items():
        path = store / f"{name}.json"
        if name in measure:
            path.write_text(json.dumps(module.run(bench)))
        elif not path.exists():
            raise SystemExit(f"no results of {name} in {store}: measure it (--only {name})")
        # Read back even when just measured, so that --reuse sees the same.
        results[name] = json.loads(path.read_text())
    setting = store / "machine.json"
    if measure:
        # Kept, so that a rewrite names the commit and date measured, not its own.
        setting.write_text(json.dumps({"cpu": cpu, "table": machine()}))
    elif not setting.exists():
        raise SystemExit(f"no {setting}: measure first")
    return json.loads(setting.read_text()), results


def write_report(out: Path, answers: list[Answer], setting: Json) -> None:
    lines = ["# Benchmarks", "",
             "Written by `make bench` (bench/run.py) from one run on the machine below; "
             "the plot is [benchmarks.png](benchmarks.png). Times are medians; the "
             "spread after ± is the standard deviation over repetitions for native "
             "cases and the median absolute deviation over rounds for Python ones. "
             f"Every benchmark ran pinned to CPU {setting['cpu']}, unless its section says "
             "otherwise. Each section is written by the module of `bench/questions/` named "
             "after its question, from the figures it derives once, with its prose in the "
             "template of the same name beside it.", ""]
    lines += md_table(["", ""], setting["table"])
    lines += ["## Against the targets", ""]
    lines += md_table(["Target", "Measured", ""],
                      [target.row() for answer in answers for target in answer.targets])
    for answer in answers:
        lines += answer.section
    behind = [bullet for answer in answers for bullet in answer.behind]
    if behind:
        lines += ["## Where a ratio puts us behind, and why", ""]
        lines += [f"- {bullet}" for bullet in behind] + [""]
    (out / "benchmarks.md").write_text("\n".join(lines).rstrip("\n") + "\n")


def plot(out: Path, answers: list[Answer]) -> None:
    panels = [panel for answer in answers for panel in answer.panels]
    rows = math.ceil(len(panels) / PANEL_COLUMNS)
    fig, axes = plt.subplots(rows, PANEL_COLUMNS, figsize=(17, 4.75 * rows), squeeze=False)
    fig.suptitle("mivra benchmarks (medians; lower is better unless a panel says otherwise)")
    cells = [ax for row in axes for ax in row]
    for panel, ax in zip(panels, cells):
        panel(ax)
    for ax in cells[len(panels):]:
        ax.set_visible(False)
    fig.tight_layout()
    fig.savefig(out / "benchmarks.png", dpi=110)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", type=Path, default=ROOT / "build" / "bench")
    parser.add_argument("--out", type=Path, default=ROOT / "docs")
    parser.add_argument("--rounds", type=int, default=40, help="rounds of the Python cases")
    parser.add_argument("--free-threaded", type=Path, action="append", default=[], metavar="DIR",
                        help="a free-threaded interpreter's environment, as make bench builds it")
    which = parser.add_mutually_exclusive_group()
    which.add_argument("--reuse", action="store_true",
                       help="rewrite the report from the last run's results")
    which.add_argument("--only", nargs="+", choices=QUESTIONS, metavar="QUESTION",
                       help="measure only these questions; re-read the others' last results")
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)

    # Everything runs on one CPU: unpinned, the start and join of a thread on
    # this kind of machine varies threefold between runs, and the starting
    # and the started thread take turns anyway.
    cpus = os.sched_getaffinity(0)
    cpu = max(cpus)
    os.sched_setaffinity(0, {cpu})

    questions = {name: importlib.import_module(f"questions.{name}") for name in QUESTIONS}
    measure = set() if args.reuse else set(args.only or QUESTIONS)
    bench = Bench(args.build.resolve(), args.rounds, cpus,
                  [path.resolve() for path in args.free_threaded])
    setting, results = results_of(bench, questions, measure, cpu)
    # Each question's figures are derived once; its section, targets,
    # bullets and plots all read them.
    answers = [module.answer(module.figures(results[name], results))
               for name, module in questions.items()]
    write_report(args.out, answers, setting)
    plot(args.out, answers)
    print(f"wrote {args.out / 'benchmarks.md'} and {args.out / 'benchmarks.png'}")
    for answer in answers:
        for line in answer.unmeasured:
            print(f"make bench: not measured: {line}")


if __name__ == "__main__":
    main()
