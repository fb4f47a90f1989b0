"""Answers the benchmark questions and writes docs/benchmarks.md and its
plots, docs/benchmarks/*.png. Each question is a module of bench/questions (its
docstring says what one provides); this only runs them, derives each one's
figures once, and puts their answers together.

Started by `make bench`, which builds the benchmarks first (build/bench)
and an environment for each free-threaded interpreter (--free-threaded).
"""

from __future__ import annotations

import argparse
import importlib
import json
import os
from pathlib import Path
from types import ModuleType

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402

from common import PLOTS, Answer, Bench, Json, md_table  # noqa: E402
from setting import ROOT, Code, code_differs, git, machine  # noqa: E402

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
# Inches and dots per inch of each plot: its words stay legible when a
# phone's window scales it to its width.
PLOT_SIZE = (5.4, 3.4)
PLOT_DPI = 130


def results_of(bench: Bench, questions: dict[str, ModuleType], measure: set[str], cpu: int,
               code: Code) -> tuple[Json, dict[str, Json]]:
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
        commit = code.measured()
        # Questions left to an earlier run may have measured other code.
        if measure != set(questions) and setting.exists():
            before = dict(json.loads(setting.read_text())["table"]).get("Commit measured")
            if before != commit:
                commit += f"; the other questions at {before}"
        # Kept, so that a rewrite names the commit and date measured, not its own.
        setting.write_text(json.dumps({"cpu": cpu, "table": machine(commit)}))
    elif not setting.exists():
        raise SystemExit(f"no {setting}: measure first")
    return json.loads(setting.read_text()), results


def write_report(out: Path, answers: list[Answer], setting: Json) -> str:
    lines = ["# Benchmarks", "",
             "Written by `make bench` (bench/run.py) from one run on the machine below. "
             "Times are medians; the spread after ± is the standard deviation over "
             "repetitions for native cases and the median absolute deviation over rounds "
             "for Python ones. "
             f"Every benchmark ran pinned to CPU {setting['cpu']}, unless its section says "
             "otherwise. Each section is written by the module of `bench/questions/` named "
             "after its question, from the figures it derives once, with its prose in the "
             "template of the same name beside it.", ""]
    lines += md_table(["What", "This run"], setting["table"])
    lines += ["## Against the targets", ""]
    lines += md_table(["Target", "Measured", ""],
                      [target.row() for answer in answers for target in answer.targets])
    for answer in answers:
        lines += answer.section
    behind = [bullet for answer in answers for bullet in answer.behind]
    if behind:
        lines += ["## Where a ratio puts us behind, and why", ""]
        lines += [f"- {bullet}" for bullet in behind] + [""]
    report = "\n".join(lines).rstrip("\n") + "\n"
    (out / "benchmarks.md").write_text(report)
    return report


def plot(out: Path, answers: list[Answer], report: str) -> None:
    """Each question's plots, and no other: a plot that no question draws any
    more leaves the folder, and one that no section shows is refused."""
    folder = out / PLOTS
    folder.mkdir(exist_ok=True)
    for old in folder.glob("*.png"):
        old.unlink()
    for p in (p for answer in answers for p in answer.plots):
        if p.image()[0] not in report.splitlines():
            raise SystemExit(f"the plot {p.name} is drawn, but no section shows it")
        if (folder / f"{p.name}.png").exists():
            raise SystemExit(f"two plots are named {p.name}")
        fig, ax = plt.subplots(figsize=PLOT_SIZE)
        p.draw(ax)
        fig.tight_layout()
        fig.savefig(folder / f"{p.name}.png", dpi=PLOT_DPI)
        plt.close(fig)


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

    # The code measured is the tree as it is now: make bench built it.
    head = git("rev-parse", "--short", "HEAD")
    code = Code(head, bool(head) and code_differs(head))
    questions = {name: importlib.import_module(f"questions.{name}") for name in QUESTIONS}
    measure = set() if args.reuse else set(args.only or QUESTIONS)
    bench = Bench(args.build.resolve(), args.rounds, cpus,
                  [path.resolve() for path in args.free_threaded])
    setting, results = results_of(bench, questions, measure, cpu, code)
    # Each question's figures are derived once; its section, targets,
    # bullets and plots all read them.
    answers = [module.answer(module.figures(results[name], results))
               for name, module in questions.items()]
    plot(args.out, answers, write_report(args.out, answers, setting))
    print(f"wrote {args.out / 'benchmarks.md'} and its plots in {args.out / PLOTS}")
    for answer in answers:
        for line in answer.unmeasured:
            print(f"make bench: not measured: {line}")


if __name__ == "__main__":
    main()
