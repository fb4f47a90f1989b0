"""What the benchmark questions share: the shared runs, the rotation of the
Python rounds, statistics and table formatting, and the records by which a
question hands its part of the report to bench/run.py.

Imported both by the driver and by the child process of bench/py_bench.py,
so it loads nothing heavy: matplotlib stays in the driver.
"""

from __future__ import annotations

import functools
import importlib.util
import json
import math
import os
import re
import shutil
import statistics
import subprocess
import sys
import threading
import time
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from types import ModuleType
from typing import TYPE_CHECKING, Any

# The plots' type, for the questions' annotations: matplotlib itself stays
# out of the processes that only measure.
if TYPE_CHECKING:
    from matplotlib.axes import Axes as Axes
else:
    Axes = Any

HERE = Path(__file__).resolve().parent

# Results as json.loads gives them back.
Json = Any

# The mechanisms the native cases compare, as bench/*.cpp name them.
MECHANISMS = ("registry", "thread_local", "posix_key")
# How the report names and colours those, and the Python cases' mechanisms.
LABELS = {
    "registry": "mivra registry",
    "thread_local": "C++ thread_local",
    "posix_key": "POSIX key per cell",
    "weave": "mivra.weave",
    "threading_local": "threading.local + __del__",
}
COLOURS = {"registry": "tab:blue", "thread_local": "tab:orange", "posix_key": "tab:green",
           "weave": "tab:blue", "threading_local": "tab:red"}


# What a question gets and gives ---------------------------------------------

@dataclass
class Bench:
    """What a question's run() is given."""

    build: Path  # the bench build tree; its bench/ holds the helper modules
    rounds: int  # rounds of the Python cases
    cpus: set[int]  # the CPUs the driver had before it pinned itself to one
    # Per free-threaded interpreter, the environment make bench built for it.
    free_threaded: list[Path] = field(default_factory=list)
    shared: dict[str, Json] = field(default_factory=dict)  # runs made once for all

    @property
    def modules(self) -> Path:
        return self.build / "bench"


@dataclass(frozen=True)
class Target:
    """A figure held to a limit, lower being better: one row of the report's
    "Against the targets"."""

    goal: str
    measured: str
    value: float
    limit: float

    def row(self) -> list[str]:
        return [self.goal, self.measured, verdict(self.value, self.limit)]


def held_target(goal: str, f: Timed, compared: tuple[str, str], limit: float,
                counted: float | None, notes: Sequence[str] = (),
                timed: float | None = None) -> Target:
    """f's ratio of compared (two of its times, top over bottom) held in
    instructions where callgrind counted them (counted, their ratio), since
    load does not move those; otherwise in time: timed, if given, else the
    ratio within each round. The row shows both times and that ratio, then
    each of notes."""
    top, bottom, within = f.time[compared[0]], f.time[compared[1]], f.ratio[compared]
    held = counted if counted is not None else within.median if timed is None else timed
    return Target(goal + (", in instructions" if counted is not None else ""),
                  f"{fmt(top.median)} ns / {fmt(bottom.median)} ns: "
                  f"{ratio(within.median)} ± {within.spread:.2f}"
                  + "".join(f"; {note}" for note in notes), held, limit)


def target_rows(question: str, limits: Mapping[str, float], held: Mapping[str, float],
                **values: Any) -> list[Target]:
    """The rows of "Against the targets" for a question's limits, by key:
    each holds held[key] to its limit, its goal and what it measured the
    template's blocks "target <key>" and "measured <key>", filled in with
    values."""
    return [Target(text(question, f"target {key}", **values),
                   text(question, f"measured {key}", **values), value, limits[key])
            for key, value in held.items()]


def as_measured(raw: Json, results: Mapping[str, Json]) -> Json:
    """figures() of a question whose raw results are its figures as they stand."""
    return raw


Panel = Callable[["Axes"], None]

# The folder beside the report that holds its plots, one PNG each.
PLOTS = "benchmarks"


@dataclass(frozen=True)
class Plot:
    """One plot of the report, drawn on an Axes of its own into
    PLOTS/<name>.png, and shown where its question's section puts image()."""

    name: str
    alt: str  # what it shows, for a reader who cannot see it
    draw: Panel

    def image(self) -> list[str]:
        return [f"![{self.alt}]({PLOTS}/{self.name}.png)", ""]


@dataclass
class Answer:
    """A question's part of the report."""

    section: list[str]  # Markdown lines: its headings, prose, tables and plots' images
    targets: list[Target] = field(default_factory=list)
    behind: list[str] = field(default_factory=list)  # for "Where a ratio puts us behind"
    plots: list[Plot] = field(default_factory=list)  # each shown in section
    unmeasured: list[str] = field(default_factory=list)  # what could not be measured, and why


# Statistics --------------------------------------------------------------

@dataclass(frozen=True)
class Stat:
    median: float
    spread: float  # standard deviation over repetitions or values


@dataclass(frozen=True)
class Timed:
    """What most questions' figures hold, a question's Figures adding its
    own fields: cases timed in rotated rounds and callgrind's counts."""

    rounds: int
    time: dict[str, Stat]  # ns per loop, by case
    ratio: dict[Any, Stat]  # taken within each round, by what it compares
    counted: dict[str, float] | None  # instructions per loop, and what follows from them


NativeStats = dict[tuple[str, ...], dict[str, Stat]]


def native_stats(entries: list[Json]) -> NativeStats:
    """(benchmark parts...) -> field -> Stat, from the median and stddev aggregates."""
    found: dict[tuple[str, ...], dict[str, dict[str, float]]] = {}
    for entry in entries:
        parts = tuple(p for p in entry["run_name"].split("/")
                      if ":" not in p and p != "manual_time")
        fields = found.setdefault(parts, {})
        scale = {"us": 1e3, "ms": 1e6, "ns": 1.0}[entry["time_unit"]]
        values = {"time_ns": entry["real_time"] * scale}
        for name in ("register_ns", "run_ns"):
            if name in entry:
                values[name] = entry[name]
        for name, value in values.items():
            fields.setdefault(name, {})[entry["aggregate_name"]] = value
    return {key: {name: Stat(agg["median"], agg.get("stddev", 0.0)) for name, agg in fields.items()}
            for key, fields in found.items()}


def robust(values: list[float]) -> Stat:
    """Median and median absolute deviation: a busy neighbour only adds outliers."""
    median = statistics.median(values)
    return Stat(median, statistics.median(abs(v - median) for v in values))


def py_stat(rounds: Json, name: str) -> Stat:
    """ns per loop of one case of python_rounds()."""
    return robust([v * 1e9 for v in rounds["cases"][name]])


def py_ratio(rounds: Json, name: str, floor: str) -> Stat:
    """Ratio taken within each round, so load drift between rounds cancels."""
    cases = rounds["cases"]
    return robust([a / b for a, b in zip(cases[name], cases[floor])])


# Formatting --------------------------------------------------------------

def fmt(value: float, digits: int = 1) -> str:
    return f"{value:,.{digits}f}"


def ratio(value: float) -> str:
    return f"{value:.2f}×"


def verdict(value: float, target: float) -> str:
    """NaN where the figure could not be told from the noise: neither met nor missed."""
    if math.isnan(value):
        return "n/a: below the noise"
    return "met" if value <= target else "**missed**"


def ns(stat: Stat, scale: float = 1.0, digits: int = 1) -> str:
    """median ± spread, divided by scale."""
    return f"{fmt(stat.median / scale, digits)} ± {fmt(stat.spread / scale, digits)}"


def md_table(header: list[str], rows: list[list[str]]) -> list[str]:
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return lines + [""]


def count_table(first: str, counts: Sequence[int], rows: Mapping[str, Sequence[str]]
                ) -> list[str]:
    """A table of one row per label and one column per count of threads."""
    return md_table([first] + [f"{n} thread{'s' if n > 1 else ''}" for n in counts],
                    [[label, *cells] for label, cells in rows.items()])


def keyed(figures: Mapping[Any, Any], form: Callable[[Any], str], *prefix: str
          ) -> dict[str, str]:
    """A template's values: every figure in nested mappings, formatted by
    form and named by prefix and its keys joined with "_" (a tuple key, such
    as a ratio's pair, gives each of its parts)."""
    values: dict[str, str] = {}
    for key, value in figures.items():
        name = "_".join([*prefix, *map(str, key if isinstance(key, tuple) else (key,))])
        values |= keyed(value, form, name) if isinstance(value, Mapping) else {name: form(value)}
    return values


def counted_values(counted: Mapping[str, float] | None) -> dict[str, str]:
    """callgrind's figures as a template's values, each named n_<its key>: a
    count to the whole instruction, one whose key ends in "ratio" as a
    ratio; none where callgrind did not count."""
    return {f"n_{k}": ratio(v) if k.endswith("ratio") else fmt(v, 0)
            for k, v in (counted or {}).items()}


def timed_values(f: Timed) -> dict[str, str]:
    """A Timed's template values: each time as ns() and each ratio's median,
    named by their keys, and its counts as counted_values() has them."""
    return (keyed(f.time, ns) | keyed(f.ratio, lambda stat: ratio(stat.median))
            | counted_values(f.counted))


@functools.cache
def templates(question: str) -> dict[str, str]:
    """The blocks of bench/questions/<question>.md, each opened by a line
    "%% NAME"; what stands before the first is a note for the reader."""
    blocks: dict[str, str] = {}
    name = None
    for line in (HERE / "questions" / f"{question}.md").read_text().splitlines():
        if line.startswith("%% "):
            name = line[3:].strip()
            blocks[name] = ""
        elif name is not None:
            blocks[name] += line + "\n"
    return blocks


def prose(question: str, block: str, **values: Any) -> list[str]:
    """One block of a question's template filled in by str.format: each
    paragraph on one line, a table as it stands, each followed by a blank line."""
    filled = templates(question)[block].format(**values)
    lines: list[str] = []
    for paragraph in filled.strip().split("\n\n"):
        parts = paragraph.strip().split("\n")
        lines += (parts if parts[0].startswith("|") else [" ".join(parts)]) + [""]
    return lines


def text(question: str, block: str, **values: Any) -> str:
    """A block of one paragraph, filled in: a sentence to build on."""
    return prose(question, block, **values)[0]


def texts(question: str, blocks: list[str], sep: str = " ", **values: Any) -> str:
    """The named blocks filled in and joined; an empty name is left out, so
    that a block only some runs have can stand in the list."""
    return sep.join(text(question, block, **values) for block in blocks if block)


def section(title: str, question: str, block: str = "section", **values: Any) -> list[str]:
    """A question's "## " heading and the first block of its prose."""
    return [f"## {title}", ""] + prose(question, block, **values)


def target_table(targets: list[Target]) -> list[str]:
    """Targets shown again in a question's own section."""
    return md_table(["Target", "Measured", ""], [t.row() for t in targets])


# Plots ----------------------------------------------------------------------

def line_plot(ax: Axes, xs: Sequence[float],
              lines: Mapping[str, Sequence[float] | Sequence[Stat]],
              colours: Mapping[str, str] | None = None,
              hline: tuple[float, str | None] | None = None,
              legend: Mapping[str, Any] | None = None, **props: Any) -> None:
    """One line of points per label over xs (Stats draw their spread as
    error bars), a dashed grey line at hline's height (with its label, if
    any), the axes' properties, and a legend; linthresh makes the x axis
    symlog."""
    for label, ys in lines.items():
        colour: dict[str, Any] = {"color": colours[label]} if colours else {}
        stats, values = ([y for y in ys if isinstance(y, Stat)],
                         [y for y in ys if not isinstance(y, Stat)])
        if stats:
            ax.errorbar(xs, [s.median for s in stats], yerr=[s.spread for s in stats], fmt="o-",
                        label=label, capsize=3, **colour)
        else:
            ax.plot(xs, values, "o-", label=label, **colour)
    if hline is not None:
        ax.axhline(hline[0], color="grey", linestyle="--", label=hline[1])
    if "linthresh" in props:  # after the lines, or autoscaling pads the axis
        ax.set_xscale("symlog", linthresh=props.pop("linthresh"))
    ax.set(**props)
    ax.legend(**(legend or {}))


def mechanism_plot(ax: Axes, xs: Sequence[float],
                   lines: Mapping[str, Sequence[float] | Sequence[Stat]],
                   hline: tuple[float, str | None] | None = None, **props: Any) -> None:
    """line_plot() of one line per mechanism, named and coloured as LABELS
    and COLOURS have it."""
    line_plot(ax, xs, {LABELS[m]: ys for m, ys in lines.items()},
              {LABELS[m]: COLOURS[m] for m in lines}, hline, **props)


def bar_plot(ax: Axes, bars: Mapping[str, Stat], colours: list[str], labels: bool = False,
             **props: Any) -> None:
    """One bar per label, its spread as the error bar, and if labels its
    median written above it."""
    ax.bar(list(bars), [stat.median for stat in bars.values()],
           yerr=[stat.spread for stat in bars.values()], color=colours)
    ax.set(**props)
    for i, stat in enumerate(bars.values() if labels else ()):
        ax.text(i, stat.median, f"{stat.median:.0f}", ha="center", va="bottom")


# The runners ---------------------------------------------------------------

def gbench(binary: Path, out: Path) -> list[Json]:
    """The median and stddev aggregates of every case of one Google Benchmark
    binary, the repetitions of all its cases mixed so that load drift hits
    them alike."""
    subprocess.run([str(binary), f"--benchmark_out={out}", "--benchmark_out_format=json",
                    "--benchmark_display_aggregates_only=true",
                    "--benchmark_enable_random_interleaving=true"], check=True)
    return [entry for entry in json.loads(out.read_text())["benchmarks"]
            if entry.get("run_type") == "aggregate"]


def native_cases(bench: Bench, group: str) -> list[Json]:
    """One group of mivra_bench_native's cases (the first part of their
    names), from the one run every question shares, made when one first asks."""
    if "native" not in bench.shared:
        bench.shared["native"] = gbench(bench.modules / "mivra_bench_native",
                                        bench.build / "native.json")
    return [entry for entry in bench.shared["native"] if entry["run_name"].split("/")[0] == group]


def python_rounds(bench: Bench, question: str, seconds: float) -> Json:
    """The cases() of a question timed in bench.rounds rotated rounds, in a
    process of its own (bench/py_bench.py), each case calibrated to take
    about `seconds` a round: {"rounds": n, "cases": {name: [seconds per
    loop, one per round]}}."""
    out = bench.build / f"rounds.{question}.json"
    subprocess.run([sys.executable, str(HERE / "py_bench.py"), str(bench.modules), question,
                    "rounds", str(bench.rounds), str(seconds), str(out)], check=True)
    return json.loads(out.read_text())


def load_weave(directory: Path) -> ModuleType:
    """The _weave module built into directory, loaded by path beside the
    installed one: a copy keeps its own statics and its own key."""
    (path,) = directory.glob("_weave.*so")
    found = importlib.util.spec_from_file_location("mivra._weave", path)
    assert found is not None and found.loader is not None
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def free_threaded_run(bench: Bench, env: Path) -> Json:
    """bench/free_threaded/scaling.py run by one free-threaded interpreter,
    unpinned, from the environment make bench built: its version, and a venv
    with mivra and a build of bench/free_threaded; or, where it has none, a
    file `missing` that says why."""
    version = (env / "version").read_text().strip()
    if (env / "missing").exists():
        why = (env / "missing").read_text().strip().splitlines()
        return {"version": version, "missing": why[-1] if why else "no reason given"}
    python, out, cpus = env / "venv" / "bin" / "python", env / "scaling.json", bench.cpus
    subprocess.run([str(python), str(HERE / "free_threaded" / "scaling.py"), str(env / "modules"),
                    str(out), str(bench.rounds)],
                   check=True, preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    found = subprocess.run([str(python), "-c", "import sys; print(sys.version.split()[0])"],
                           capture_output=True, text=True, check=True).stdout.strip()
    return {**json.loads(out.read_text()), "version": version, "python": found, "cpus": len(cpus)}


def have_callgrind() -> bool:
    return shutil.which("valgrind") is not None and shutil.which("callgrind_annotate") is not None


COLLECTED = re.compile(r"^==\d+== Collected : (\d+)$", re.MULTILINE)


def instructions(command: list[str], out: Path | None = None) -> int:
    """Instructions callgrind counts in one run of command, its profile kept
    in out if given."""
    # One hash seed for every run: with a random one, dictionary lookups probe
    # more or less often from run to run, which shows up as a difference.
    done = subprocess.run(["valgrind", "--tool=callgrind",
                           f"--callgrind-out-file={out or os.devnull}", *command],
                          env={**os.environ, "PYTHONHASHSEED": "0"},
                          capture_output=True, text=True, check=True)
    found = COLLECTED.search(done.stderr)
    if found is None:
        raise RuntimeError(f"callgrind printed no count for {command}:\n{done.stderr}")
    return int(found.group(1))


def instructions_per_loop(command: list[str], loops: tuple[int, int]) -> float:
    """Instructions per loop of command run for each of two counts of loops
    (its last argument): the difference of the two runs, so that what does
    not loop cancels out."""
    low, high = (instructions([*command, str(n)]) for n in loops)
    return (high - low) / (loops[1] - loops[0])


ANNOTATE_LINE = re.compile(r"^\s*([\d,]+) \([^)]*\)\s+\S*?:([A-Za-z_][\w]*) \[")


def callgrind(bench: Bench, question: str, case: str, loops: int,
              inclusive: bool = True) -> tuple[int, dict[str, int]]:
    """Instructions of one process that makes a question's cases() and runs
    one of them for `loops` loops, and counts by function name (inclusive or
    self)."""
    out = bench.build / f"callgrind.{question}.{case.replace('/', '.')}.{loops}.out"
    total = instructions([sys.executable, str(HERE / "py_bench.py"), str(bench.modules),
                          question, "once", case, str(loops)], out)
    annotated = subprocess.run(["callgrind_annotate",
                                f"--inclusive={'yes' if inclusive else 'no'}", "--threshold=100",
                                str(out)], capture_output=True, text=True, check=True).stdout
    functions: dict[str, int] = {}
    for line in annotated.splitlines():
        match = ANNOTATE_LINE.match(line)
        if match:
            name = match.group(2)
            functions[name] = max(functions.get(name, 0), int(match.group(1).replace(",", "")))
    return total, functions


def counted_per_loop(bench: Bench, question: str, cases: Mapping[str, str], loops: int,
                     inclusive: bool = True) -> dict[str, tuple[float, dict[str, float]]] | None:
    """callgrind() of each of cases (by key), per loop, in all and by
    function, less a run of the first case for no loops, so that starting
    the process and making the cases cancel out; None without valgrind."""
    if not have_callgrind():
        return None
    first = next(iter(cases.values()))
    base, base_functions = callgrind(bench, question, first, 0, inclusive)
    found = {}
    for key, case in cases.items():
        total, functions = callgrind(bench, question, case, loops, inclusive)
        found[key] = ((total - base) / loops,
                      {name: (count - base_functions.get(name, 0)) / loops
                       for name, count in functions.items()})
    return found


# The rotation of the Python rounds ----------------------------------------
#
# Cases that are compared are timed in rounds, each round timing every case
# once in a rotated order, so that a change in the machine's load shows in
# all of them alike and the per-round ratios stay sound.

# A case runs its loop so many times and returns the seconds it took.
Case = Callable[[int], float]


def pair_loop(first: Callable[[int, int], Any], second: Callable[[int], Any]) -> Case:
    """One loop calls first(cell, destructor) and second(cell), with the
    first of _bench_noop's cells and its destructor, which does nothing."""
    import _bench_noop

    cell: int = _bench_noop.cell_addresses()[0]
    destructor: int = _bench_noop.destructor_address()

    # Plain calls with locals, as user code makes them: a star-call would
    # hand a METH_VARARGS function its tuple ready-made.
    def run(loops: int) -> float:
        f, s, c, d = first, second, cell, destructor
        counter = time.perf_counter
        start = counter()
        for _ in range(loops):
            f(c, d)
            s(c)
        return counter() - start

    return run


def call_loop(first: Callable[[], Any], second: Callable[[], Any]) -> Case:
    def run(loops: int) -> float:
        f, s = first, second
        counter = time.perf_counter
        start = counter()
        for _ in range(loops):
            f()
            s()
        return counter() - start

    return run


def native_loop(loop: Callable[[int], Any]) -> Case:
    """A case whose loop runs in native code: one call of loop(loops)."""
    def run(loops: int) -> float:
        counter = time.perf_counter
        start = counter()
        loop(loops)
        return counter() - start

    return run


def thread_loop(body: Callable[[int], None], destructors: int) -> Case:
    """One loop starts a thread that runs body(destructors) and joins it."""
    def run(loops: int) -> float:
        counter = time.perf_counter
        start = counter()
        for _ in range(loops):
            thread = threading.Thread(target=body, args=(destructors,))
            thread.start()
            thread.join()
        return counter() - start

    return run


def calibrate(case: Case, seconds: float) -> int:
    loops = 1
    while True:
        elapsed = case(loops)
        if elapsed >= seconds:
            return loops
        loops = max(loops * 2, int(loops * seconds / max(elapsed, 1e-9) * 1.1))


def interleaved(cases: dict[str, Case], rounds: int, seconds: float) -> dict[str, list[float]]:
    """Seconds per loop of every case, one figure per round."""
    loops = {name: calibrate(case, seconds) for name, case in cases.items()}
    names = list(cases)
    results: dict[str, list[float]] = {name: [] for name in names}
    for r in range(rounds + 1):
        shift = r % len(names)
        for name in names[shift:] + names[:shift]:
            per_loop = cases[name](loops[name]) / loops[name]
            if r > 0:  # the first round warms up
                results[name].append(per_loop)
    return results
