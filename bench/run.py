"""Runs every benchmark and writes docs/benchmarks.md and docs/benchmarks.png.

Started by `make bench`, which builds the benchmarks first (build/bench).
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import statistics
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from py_bench import STABLE_ABI_BUILDS  # noqa: E402

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
COUNTS = (1, 16, 256, 1000)
MECHANISMS = ("registry", "thread_local", "posix_key")
LABELS = {
    "registry": "mivra registry",
    "thread_local": "C++ thread_local",
    "posix_key": "POSIX key per cell",
}
TARGET_NATIVE = 1.0
TARGET_PAIR = 1.3
TARGET_BRIDGE = 1.1
TARGET_ROAD = 1.05
# Above this, the stable ABI's cost is broken down function by function.
STABLE_ABI_NOTED = 1.03


@dataclass(frozen=True)
class Stat:
    median: float
    spread: float  # standard deviation over repetitions or values


# Running -----------------------------------------------------------------

def run_native(build: Path) -> dict[str, Any]:
    out = build / "native.json"
    subprocess.run([str(build / "bench" / "mivra_bench_native"),
                    f"--benchmark_out={out}", "--benchmark_out_format=json",
                    "--benchmark_display_aggregates_only=true",
                    # Repetitions of all cases mixed, so load drift hits them alike.
                    "--benchmark_enable_random_interleaving=true"], check=True)
    return json.loads(out.read_text())


def run_memory(build: Path) -> dict[str, Any]:
    memory: dict[str, Any] = {}
    for mechanism in MECHANISMS:
        done = subprocess.run([str(build / "bench" / "mivra_bench_memory"), mechanism],
                              check=True, capture_output=True, text=True)
        memory[mechanism] = json.loads(done.stdout)
        memory["node_size"] = memory[mechanism]["node_size"]
    return memory


# Python figures: name -> seconds per loop, one value per round.
Rounds = dict[str, Any]


def run_python(build: Path, rounds: int) -> Rounds:
    out = build / "python.json"
    subprocess.run([sys.executable, str(HERE / "py_bench.py"), str(build / "bench"),
                    str(rounds), str(out)], check=True)
    return json.loads(out.read_text())


PROFILE_COUNT = 20000
PROFILE_FUNCTIONS = {
    "weave": ("PyArg_ParseTuple", "PyLong_AsVoidPtr", "PyBool_FromLong",
              "register_wvls_destructor", "unregister_wvls_destructor", "malloc", "free"),
    "bridge": ("PyImport_Import", "PyObject_GetAttrString", "PyObject_CallObject",
               "PyUnicode_FromString", "PyLong_FromVoidPtr", "PyTuple_Pack", "PyObject_IsTrue"),
}
ANNOTATE_LINE = re.compile(r"^\s*([\d,]+) \([^)]*\)\s+\S*?:([A-Za-z_][\w]*) \[")


def callgrind(build: Path, mode: str, count: int,
              inclusive: bool = True) -> tuple[int, dict[str, int]]:
    """Instructions of one driver run, and counts by function name (inclusive
    or self)."""
    out = build / f"callgrind.{mode}.{count}.out"
    done = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                           sys.executable, str(HERE / "profile_driver.py"), str(build / "bench"),
                           mode, str(count)], capture_output=True, text=True, check=True)
    total = int(re.search(r"Collected : (\d+)", done.stderr).group(1))  # type: ignore[union-attr]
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


def run_profile(build: Path) -> dict[str, Any] | None:
    """Instructions per register + unregister loop, from callgrind."""
    if shutil.which("valgrind") is None or shutil.which("callgrind_annotate") is None:
        return None
    base, _ = callgrind(build, "noop", 0)
    result: dict[str, Any] = {}
    for mode in ("noop", "weave", "floor", "bridge"):
        total, functions = callgrind(build, mode, PROFILE_COUNT)
        result[mode] = {
            "per_loop": (total - base) / PROFILE_COUNT,
            "functions": {name: functions.get(name, 0) / PROFILE_COUNT
                          for name in PROFILE_FUNCTIONS.get(mode, ())},
        }
    return result


def run_stable_abi_profile(build: Path) -> dict[str, Any] | None:
    """Instructions per pair through each _weave build, and each function's
    own instructions per pair, so that their difference adds up."""
    if shutil.which("valgrind") is None or shutil.which("callgrind_annotate") is None:
        return None
    base, base_functions = callgrind(build, "noop", 0, inclusive=False)
    result: dict[str, Any] = {}
    for mode in STABLE_ABI_BUILDS:
        total, functions = callgrind(build, mode, PROFILE_COUNT, inclusive=False)
        result[mode] = {
            "per_loop": (total - base) / PROFILE_COUNT,
            "functions": {name: (count - base_functions.get(name, 0)) / PROFILE_COUNT
                          for name, count in functions.items()},
        }
    return result


# Reading -----------------------------------------------------------------

def native_stats(report: dict[str, Any]) -> dict[tuple[str, ...], dict[str, Stat]]:
    """(benchmark parts...) -> field -> Stat, from the median and stddev aggregates."""
    found: dict[tuple[str, ...], dict[str, dict[str, float]]] = {}
    for entry in report["benchmarks"]:
        if entry.get("run_type") != "aggregate":
            continue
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


def py_stat(suite: Rounds, name: str) -> Stat:
    return robust([v * 1e9 for v in suite[name]])


def py_ratio(suite: Rounds, name: str, floor: str) -> Stat:
    """Ratio taken within each round, so load drift between rounds cancels."""
    return robust([a / b for a, b in zip(suite[name], suite[floor])])


def machine() -> list[tuple[str, str]]:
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
        ("Date (UTC)", datetime.datetime.now(datetime.UTC).strftime("%Y-%m-%d %H:%M")),
        ("CPU", f"{cpu}, {os.cpu_count()} logical cores"),
        ("Kernel", f"{platform.system()} {platform.release()}"),
        ("C library", " ".join(platform.libc_ver())),
        ("Compiler", cxx.splitlines()[0] if cxx else "unknown"),
        ("Python", platform.python_version()),
        ("Google Benchmark", gbench or "unknown"),
        ("Commit measured", commit or "unknown"),
    ]


# Figures -----------------------------------------------------------------

def per_destructor(stats: dict[tuple[str, ...], dict[str, Stat]], mechanism: str,
                   field: str, count: int) -> float:
    base = stats[("exit_run", mechanism, "0")][field].median
    return (stats[("exit_run", mechanism, str(count))][field].median - base) / count


def fmt(value: float, digits: int = 1) -> str:
    return f"{value:,.{digits}f}"


def ratio(value: float) -> str:
    return f"{value:.2f}×"


def verdict(value: float, target: float) -> str:
    return "met" if value <= target else "**missed**"


def md_table(header: list[str], rows: list[list[str]]) -> list[str]:
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return lines + [""]


def write_report(out: Path, native: dict[tuple[str, ...], dict[str, Stat]],
                 memory: dict[str, Any], suite: Rounds,
                 profile: dict[str, Any] | None, sabi_profile: dict[str, Any] | None,
                 cpu: int) -> None:
    lines: list[str] = ["# Benchmarks", "",
                        "Written by `make bench` (bench/run.py) from one run on the machine below; "
                        "the plot is [benchmarks.png](benchmarks.png). Times are medians; the "
                        "spread after ± is the standard deviation over repetitions for native "
                        "cases and the median absolute deviation over rounds for Python ones. "
                        f"Every benchmark ran pinned to CPU {cpu}.", ""]
    lines += md_table(["", ""], [[k, v] for k, v in machine()])

    # Native: register + run per destructor.
    total = {m: {n: per_destructor(native, m, "register_ns", n)
                 + per_destructor(native, m, "run_ns", n) for n in COUNTS} for m in MECHANISMS}
    vs_tl = {n: total["registry"][n] / total["thread_local"][n] for n in COUNTS}
    vs_key = {n: total["registry"][n] / total["posix_key"][n] for n in COUNTS
              if total["posix_key"][n] > 0}

    # Python pairs.
    pair = py_stat(suite, "pair/weave")
    noop = py_stat(suite, "pair/noop")
    bridge = py_stat(suite, "bridge/sorvane")
    floor = py_stat(suite, "bridge/floor")
    parse = py_stat(suite, "pair/parse")
    pair_ratio = py_ratio(suite, "pair/weave", "pair/noop")
    bridge_ratio = py_ratio(suite, "bridge/sorvane", "bridge/floor")
    direct_ratio = py_ratio(suite, "bridge/sorvane", "pair/weave")

    lines += ["## Against the targets", ""]
    worst_native = max(vs_tl.values())
    lines += md_table(
        ["Target", "Measured", ""],
        [[f"registration + run per destructor ≤ {TARGET_NATIVE}× C++ thread_local",
          ", ".join(f"N={n}: {ratio(vs_tl[n])}" for n in COUNTS), verdict(worst_native, TARGET_NATIVE)],
         [f"Python register/unregister pair ≤ {TARGET_PAIR}× the no-op METH_VARARGS floor",
          f"{fmt(pair.median)} ns / {fmt(noop.median)} ns: {ratio(pair_ratio.median)} "
          f"± {pair_ratio.spread:.2f}", verdict(pair_ratio.median, TARGET_PAIR)],
         [f"bridge pair ≤ {TARGET_BRIDGE}× its required steps",
          f"{fmt(bridge.median)} ns / {fmt(floor.median)} ns: {ratio(bridge_ratio.median)} "
          f"± {bridge_ratio.spread:.2f}", verdict(bridge_ratio.median, TARGET_BRIDGE)]])

    lines += ["## Native: cost per destructor", "",
              "Each case starts a thread that makes N registrations and ends. *Register* is the "
              "registration loop timed on that thread; *run* is the exit run, from the first "
              "destructor glibc calls at the thread's exit to the last one of the mechanism, "
              "stamped by two extra registrations that every case (N = 0 too) carries. "
              "Per destructor is the marginal cost, (case N − case 0) / N. Every destructor "
              "does the same nothing with the value it is given.", ""]
    rows = []
    for n in COUNTS:
        for m in MECHANISMS:
            reg = per_destructor(native, m, "register_ns", n)
            run = per_destructor(native, m, "run_ns", n)
            row = [str(n), LABELS[m], fmt(reg), fmt(run), fmt(reg + run)]
            if m == "registry":
                row.append("")
            elif total[m][n] <= 0:
                row.append("n/a: below the noise")
            else:
                row.append(ratio(total["registry"][n] / total[m][n]))
            rows.append(row)
    lines += md_table(["N", "Mechanism", "Register (ns)", "Run (ns)", "Register + run (ns)",
                       "Registry ÷ this"], rows)

    lines += ["Fixed cost per thread (the N = 0 case: stamps only), in ns:", ""]
    lines += md_table(["Mechanism", "Register", "Run"],
                      [[LABELS[m], fmt(native[("exit_run", m, "0")]["register_ns"].median),
                        fmt(native[("exit_run", m, "0")]["run_ns"].median)] for m in MECHANISMS])

    none = native[("exit_run", "none", "0")]["time_ns"]
    lines += ["## Native: thread create and join", "",
              f"The same threads, timed from the starting thread. Without any destructor: "
              f"{fmt(none.median / 1e3, 2)} ± {fmt(none.spread / 1e3, 2)} µs.", ""]
    rows = []
    for n in COUNTS:
        row = [str(n)]
        for m in MECHANISMS:
            t = native[("exit_run", m, str(n))]["time_ns"]
            row.append(f"{fmt(t.median / 1e3, 2)} ± {fmt(t.spread / 1e3, 2)} "
                       f"({ratio(t.median / none.median)})")
        rows.append(row)
    lines += md_table(["N"] + [f"{LABELS[m]} µs (÷ none)" for m in MECHANISMS], rows)
    lines += ["At N = 1,000 the registry's thread spends its extra time making and freeing "
              "1,000 nodes, and the page faults of the fresh heap they live on; "
              "thread_local's entries are larger, and each registration takes glibc's loader "
              "lock and counts itself on its owning module with an atomic add, which the run "
              "undoes one entry at a time.", ""]

    lengths, times, slope, intercept = unregister_line(native)
    lines += ["## Native: unregistration against list length", "",
              "The thread holds a list of L registrations; one iteration registers a cell at the "
              "head and unregisters it. Unregistration removes every registration of the cell, "
              "so it walks the whole list each time: linear by design. Least-squares line: "
              f"**{fmt(intercept)} ns + {fmt(slope, 3)} ns × L**.", ""]
    lines += md_table(["L", "Register + unregister (ns)", "Line (ns)"],
                      [[f"{length:,}", f"{fmt(t)} ± {fmt(s)}", fmt(intercept + slope * length)]
                       for length, (t, s) in zip(lengths, times)])

    lines += ["## Python: the call path", "",
              f"Timed in {suite['rounds']} rounds, every case once per round in a rotated "
              "order; ratios are taken within each round. Spread here is the median absolute "
              "deviation over rounds. One loop is a registration and its unregistration. The "
              "no-op floor is a METH_VARARGS function that ignores its arguments, called the "
              "same way with the same integers; the parse floor does the registry functions' "
              "parsing and conversions and registers nothing. The bridge is "
              "`_sorvane.register_destructor_1` and `unregister_destructor_1`, which go through "
              "`mivra_weave.h`; its floor (`bench/bench_floor.cpp`) makes the steps the bridge "
              "must make on every call (name string, import of `mivra.weave`, attribute fetch, "
              "address integers, tuple, call of the real function, truth value, releases) and "
              "nothing else. It calls the real `mivra.weave` functions rather than a no-op "
              "because the registry's work behind that call is part of every bridge call; "
              "against a no-op the ratio would measure the registry, not the bridge.", ""]
    lines += md_table(
        ["Loop", "ns per loop", "Ratio"],
        [["no-op floor: `noop(c, d); noop(c)`", f"{fmt(noop.median)} ± {fmt(noop.spread)}", ""],
         ["parse floor: parsing and conversions only", f"{fmt(parse.median)} ± {fmt(parse.spread)}",
          f"{ratio(py_ratio(suite, 'pair/parse', 'pair/noop').median)} no-op floor"],
         ["direct: `register_native_destructor(c, d); unregister_native_destructor(c)`",
          f"{fmt(pair.median)} ± {fmt(pair.spread)}",
          f"{ratio(pair_ratio.median)} no-op floor, "
          f"{ratio(py_ratio(suite, 'pair/weave', 'pair/parse').median)} parse floor"],
         ["bridge floor: the required steps", f"{fmt(floor.median)} ± {fmt(floor.spread)}",
          f"{ratio(py_ratio(suite, 'bridge/floor', 'pair/weave').median)} direct"],
         ["bridge: `_sorvane` through `mivra_weave.h`", f"{fmt(bridge.median)} ± {fmt(bridge.spread)}",
          f"{ratio(bridge_ratio.median)} its floor, {ratio(direct_ratio.median)} direct"]])

    py_none = py_stat(suite, "thread/none/0")
    lines += ["## Python: clean-up at thread exit", "",
              "A `threading.Thread` makes N registrations and ends. *mivra* registers a native "
              "destructor through `mivra.weave`; *threading.local* appends a small object whose "
              "`__del__` does nothing to a list kept in a `threading.local`, so the objects go "
              "when the thread's local data does. Per clean-up is (case N − case 0) / N within "
              "each round, registration and run together. Starting and joining a thread with "
              f"nothing registered takes {fmt(py_none.median / 1e3, 1)} ± "
              f"{fmt(py_none.spread / 1e3, 1)} µs, so small N is mostly noise.", ""]
    rows = []
    for n in thread_counts(suite):
        w = thread_per(suite, "weave", n)
        loc = thread_per(suite, "threading_local", n)
        rows.append([str(n), f"{fmt(w.median)} ± {fmt(w.spread)}",
                     f"{fmt(loc.median)} ± {fmt(loc.spread)}",
                     ratio(w.median / loc.median) if loc.median > 0 else "n/a"])
    lines += md_table(["N", "mivra ns per clean-up", "threading.local ns per clean-up",
                       "mivra ÷ threading.local"], rows)

    reg = memory["registry"]
    lines += ["## Memory per registration", "",
              f"The registry's node is {memory['node_size']} bytes. Heap is glibc's in-use bytes "
              "over all arenas (chunk headers included); RSS is the resident set; both over "
              f"{reg['registrations']:,} registrations on one thread (POSIX keys: "
              f"{memory['posix_key']['registrations']:,} keys, near the 1,024 a process gets, "
              "too few pages for RSS to tell). glibc's entry for a thread_local destructor is a "
              "calloc of 32 bytes (function, object, owning module, next), a 48-byte chunk; a "
              "POSIX key's value is a 16-byte slot (value and sequence number) in blocks of 32.",
              ""]
    lines += md_table(
        ["Mechanism", "Heap bytes", "RSS bytes", "Usable size of one allocation"],
        [[LABELS[m], fmt(memory[m]["heap_bytes"]),
          fmt(memory[m]["rss_bytes"]) if memory[m]["registrations"] >= 100000 else "(too few)",
          str(memory[m]["usable_size"]) if memory[m]["usable_size"] >= 0 else "(glibc-internal)"]
         for m in MECHANISMS])

    lines += road_section(native, suite)
    lines += profile_section(profile)
    lines += stable_abi_section(suite, sabi_profile)
    lines += explanations(vs_key, pair, noop, pair_ratio, bridge_ratio, direct_ratio, profile)
    (out / "benchmarks.md").write_text("\n".join(lines).rstrip("\n") + "\n")


def unregister_line(native: dict[tuple[str, ...], dict[str, Stat]]
                    ) -> tuple[list[int], list[tuple[float, float]], float, float]:
    keys = sorted((k for k in native if k[0] == "unregister"), key=lambda k: int(k[1]))
    lengths = [int(k[1]) for k in keys]
    times = [(native[k]["time_ns"].median, native[k]["time_ns"].spread) for k in keys]
    slope, intercept = np.polyfit(lengths, [t for t, _ in times], 1)
    return lengths, times, float(slope), float(intercept)


def thread_per(suite: Rounds, mechanism: str, count: int) -> Stat:
    """(case N - case 0) / N within each round, in ns per clean-up."""
    return robust([(n - zero) * 1e9 / count for n, zero in
                   zip(suite[f"thread/{mechanism}/{count}"], suite[f"thread/{mechanism}/0"])])


def road_section(native: dict[tuple[str, ...], dict[str, Stat]], suite: Rounds) -> list[str]:
    """The register/unregister pair through the road's wvls_registry_t."""
    direct = py_stat(suite, "road/direct")
    road = py_stat(suite, "road/registry")
    bridge = py_stat(suite, "road/bridge")
    road_ratio = py_ratio(suite, "road/registry", "road/direct")
    bridge_ratio = py_ratio(suite, "road/bridge", "road/direct")
    gb_direct = native[("pair", "direct")]["time_ns"]
    gb_road = native[("pair", "road")]["time_ns"]
    gb_ratio = gb_road.median / gb_direct.median
    lines = ["## The road: the pair through wvls_registry_t", "",
             "One loop is a registration and its unregistration on an empty list, looped in "
             "native code (`bench/bench_road.cpp`), in the same interleaved rounds as the "
             "Python cases. *Direct* calls the exports by name through the PLT, as a client "
             "linking the registry does (the registry built from its own source into "
             "`mivra_bench_weave`); *road* calls the loaded `mivra._weave`'s exports through "
             "the `wvls_registry_t` that `_py_import_wvls_registry` filled at import; *bridge* "
             "goes through `mivra.weave` with the interpreter attached. Google Benchmark "
             "times the same pair natively (`pair/direct`, `pair/road` in "
             "`bench/native_bench.cpp`), the struct filled with the very functions the direct "
             "case calls, so only the call differs.", ""]
    lines += md_table(
        ["Target", "Measured", ""],
        [[f"road pair ≤ {TARGET_ROAD}× direct calls of the exports",
          f"{fmt(road.median)} ns / {fmt(direct.median)} ns: {ratio(road_ratio.median)} "
          f"± {road_ratio.spread:.2f}; native {ratio(gb_ratio)}",
          verdict(max(road_ratio.median, gb_ratio), TARGET_ROAD)]])
    lines += md_table(
        ["Loop", "ns per loop", "Ratio"],
        [["direct: the exports by name", f"{fmt(direct.median)} ± {fmt(direct.spread)}", ""],
         ["road: `wvls_registry_t` of the loaded `mivra._weave`",
          f"{fmt(road.median)} ± {fmt(road.spread)}", f"{ratio(road_ratio.median)} direct"],
         ["bridge: `_py_register_wvls_destructor` and `_py_unregister_wvls_destructor`",
          f"{fmt(bridge.median)} ± {fmt(bridge.spread)}", f"{ratio(bridge_ratio.median)} direct"],
         ["Google Benchmark, direct", f"{fmt(gb_direct.median)} ± {fmt(gb_direct.spread)}", ""],
         ["Google Benchmark, road", f"{fmt(gb_road.median)} ± {fmt(gb_road.spread)}",
          f"{ratio(gb_ratio)} direct"]])
    return lines


def profile_section(profile: dict[str, Any] | None) -> list[str]:
    lines = ["## Where the Python time goes (callgrind)", ""]
    if profile is None:
        return lines + ["valgrind was not found; no profile was taken.", ""]
    lines += [f"Instructions per register + unregister loop: {PROFILE_COUNT:,} loops under "
              "callgrind, less a run without any (bench/profile_driver.py). A function's figure "
              "is inclusive (it and what it calls), per loop.", ""]
    floor = profile["noop"]["per_loop"]
    weave = profile["weave"]["per_loop"]
    steps = profile["floor"]["per_loop"]
    bridge = profile["bridge"]["per_loop"]
    lines += md_table(["Loop", "Instructions", "Ratio"],
                      [["no-op floor", fmt(floor, 0), ""],
                       ["direct (`mivra.weave`)", fmt(weave, 0), f"{ratio(weave / floor)} floor"],
                       ["bridge floor", fmt(steps, 0), f"{ratio(steps / weave)} direct"],
                       ["bridge", fmt(bridge, 0), f"{ratio(bridge / steps)} its floor"]])
    for mode, title in (("weave", "Inside the direct loop"), ("bridge", "Inside the bridge loop")):
        lines += [f"{title}:", ""]
        lines += md_table(["Function (inclusive)", "Instructions per loop"],
                          [[f"`{name}`", fmt(count, 0)]
                           for name, count in profile[mode]["functions"].items()])
    return lines


def stable_abi_section(suite: Rounds, profile: dict[str, Any] | None) -> list[str]:
    abi3, specific = py_stat(suite, "sabi/abi3"), py_stat(suite, "sabi/specific")
    cost = py_ratio(suite, "sabi/abi3", "sabi/specific")
    lines = ["## Cost of the stable ABI", "",
             "The wheel's modules are built on the limited API of Python 3.13 (abi3), so one "
             "wheel serves every later CPython with the global lock. `bench/CMakeLists.txt` "
             "builds `_weave` twice from the same sources with the same flags: on the stable "
             "ABI, as the wheel has it, and for this interpreter only. Both copies are loaded "
             "by path into one process, and the register + unregister pair through each is "
             f"timed in the same {suite['rounds']} rounds as above, in alternating order; the "
             "ratio is taken within each round.", ""]
    rows = [["stable ABI (`_weave.abi3.so`)", f"{fmt(abi3.median)} ± {fmt(abi3.spread)}"],
            ["this interpreter only", f"{fmt(specific.median)} ± {fmt(specific.spread)}"]]
    header = ["Build", "ns per pair"]
    if profile is not None:
        header.append("Instructions per pair (callgrind)")
        rows[0].append(fmt(profile["abi3"]["per_loop"], 0))
        rows[1].append(fmt(profile["specific"]["per_loop"], 0))
    lines += md_table(header, rows)
    text = f"**Stable ABI ÷ version-specific: {ratio(cost.median)} ± {cost.spread:.2f} in time"
    if profile is not None:
        text += f", {ratio(profile['abi3']['per_loop'] / profile['specific']['per_loop'])} in instructions"
    text += "**."
    if cost.median <= STABLE_ABI_NOTED:
        text += f" That is within {ratio(STABLE_ABI_NOTED)}: the stable ABI costs nothing worth noting."
    lines += [text, ""]
    if profile is None:
        return lines + ["valgrind was not found; no profile was taken.", ""]
    differences = stable_abi_differences(profile)
    if cost.median > STABLE_ABI_NOTED:
        lines += [f"Above {ratio(STABLE_ABI_NOTED)}, so where it goes:", ""]
    lines += ["Functions whose own instructions per pair differ between the two builds "
              "(callgrind, self counts, so the differences add up to the gap). Under the "
              "limited API, what the headers would otherwise inline, such as the constants "
              "`Py_True`, `Py_False` and `Py_None`, becomes a call into the interpreter. Any other row is the interpreter's own "
              "work (such as a dictionary lookup) taking another turn, not the module's.", ""]
    lines += md_table(["Function", "Stable ABI", "Version-specific", "Difference"],
                      [[f"`{name}`", fmt(a, 1), fmt(b, 1), f"{d:+,.1f}"]
                       for name, a, b, d in differences])
    return lines


def stable_abi_differences(profile: dict[str, Any]) -> list[tuple[str, float, float, float]]:
    """The functions that differ by at least one instruction per pair, largest first."""
    abi3, specific = profile["abi3"]["functions"], profile["specific"]["functions"]
    rows = []
    for name in set(abi3) | set(specific):
        a, b = abi3.get(name, 0.0), specific.get(name, 0.0)
        if abs(a - b) >= 1.0:
            rows.append((name, a, b, a - b))
    return sorted(rows, key=lambda row: -abs(row[3]))[:12]


def thread_counts(suite: Rounds) -> list[int]:
    return [n for n in suite["thread_counts"] if n > 0]


def explanations(vs_key: dict[int, float], pair: Stat, noop: Stat, pair_ratio: Stat,
                 bridge_ratio: Stat, direct_ratio: Stat,
                 profile: dict[str, Any] | None) -> list[str]:
    lines = ["## Where a ratio puts us behind, and why", ""]
    behind_key = [n for n in COUNTS if vs_key.get(n, 0.0) > 1.0 or n not in vs_key]
    if behind_key:
        lines.append(
            "- **One POSIX key per cell** is cheaper per destructor (N = "
            + ", ".join(f"{n}: registry {ratio(vs_key[n])}" if n in vs_key
                        else f"{n}: too cheap to tell from the noise" for n in behind_key) + "). "
            "A key's value is a slot in an array the thread already has, set without any "
            "allocation (glibc allocates one block per 32 keys), and the exit run clears the "
            "slot in place. The registry makes one allocation per registration and frees it in "
            "the run. What it buys: any number of cells, where keys stop at 1,024 for the whole "
            "process, shared by every library in it; and a run in registration order.")
    if pair_ratio.median > TARGET_PAIR:
        text = (f"- **The Python pair is {ratio(pair_ratio.median)} the no-op floor** "
                f"({fmt(pair.median - noop.median)} ns more per loop), against a target of "
                f"{TARGET_PAIR}×. The floor only calls; the pair also parses its arguments "
                "with `PyArg_ParseTuple` (\"OO\" and \"O\": the parser walks the format "
                "string through a variadic argument list), converts three integers with "
                "`PyLong_AsVoidPtr`, makes and frees a node and reads and writes the thread's "
                "key twice, and returns a bool.")
        if profile is not None:
            f = profile["weave"]["functions"]
            glue = f["PyArg_ParseTuple"] + f["PyLong_AsVoidPtr"]
            registry = f["register_wvls_destructor"] + f["unregister_wvls_destructor"]
            floor_i = profile["noop"]["per_loop"]
            weave_i = profile["weave"]["per_loop"]
            text += (f" Callgrind counts {fmt(weave_i, 0)} instructions per loop against "
                     f"{fmt(floor_i, 0)}: parsing and conversion take {fmt(glue, 0)}, the "
                     f"registry {fmt(registry, 0)} (of which `malloc` and `free` "
                     f"{fmt(f['malloc'] + f['free'], 0)}). With a registry that cost nothing "
                     f"the loop would still be {ratio((weave_i - registry) / floor_i)} the "
                     "floor.")
        text += (" None of it can go: the functions are METH_VARARGS and parse with "
                 "`PyArg_ParseTuple` by design, registration is one allocation, and "
                 "`mivra.weave` already hands out the builtins themselves, so no Python frame "
                 "stands in between. The modules are built optimised (Release, -O3), and the "
                 "registry's own share is too small for a flag to matter.")
        lines.append(text)
    text = (f"- **The bridge is {ratio(bridge_ratio.median)} its floor** (target "
            f"{TARGET_BRIDGE}×, " + ("met" if bridge_ratio.median <= TARGET_BRIDGE else "missed")
            + "): it takes the required steps and nothing else")
    if profile is not None:
        text += (f"; callgrind counts {ratio(profile['bridge']['per_loop'] / profile['floor']['per_loop'])}"
                 " the floor's instructions, so any distance in time is noise")
    lines.append(text + ".")
    text = (f"- **The bridge against the direct path: {ratio(direct_ratio.median)}.** "
            "The bridge must import `mivra.weave` and fetch the function on every call, with "
            "nothing cached, so that a change to the module takes effect at the next call. "
            "`PyImport_Import` goes through `builtins.__import__`, `sys.modules` and the "
            "module's `__spec__` each time")
    if profile is not None:
        f = profile["bridge"]["functions"]
        text += (f" ({fmt(f['PyImport_Import'], 0)} of the bridge's "
                 f"{fmt(profile['bridge']['per_loop'], 0)} instructions per loop; the two "
                 f"attribute fetches {fmt(f['PyObject_GetAttrString'], 0)})")
    text += (". That, not the registry, is the bridge's time. Native code that takes the "
             "road (`wvls_registry_t`, above) or links `_weave` calls the exports directly "
             "and pays none of it.")
    lines.append(text)
    return lines + [""]


def plot(out: Path, native: dict[tuple[str, ...], dict[str, Stat]], memory: dict[str, Any],
         suite: Rounds) -> None:
    fig, axes = plt.subplots(2, 3, figsize=(17, 9.5))
    fig.suptitle("mivra benchmarks (medians; lower is better)")
    colours = {"registry": "tab:blue", "thread_local": "tab:orange", "posix_key": "tab:green"}

    ax = axes[0][0]
    for m in MECHANISMS:
        ax.plot(COUNTS, [per_destructor(native, m, "register_ns", n)
                         + per_destructor(native, m, "run_ns", n) for n in COUNTS],
                "o-", color=colours[m], label=LABELS[m])
    ax.set(xscale="log", xlabel="destructors per thread (N)", ylabel="ns per destructor",
           title="Native: register + run at thread exit")
    ax.set_ylim(bottom=0)
    ax.legend()

    ax = axes[0][1]
    none = native[("exit_run", "none", "0")]["time_ns"].median / 1e3
    for m in MECHANISMS:
        ax.plot((0,) + COUNTS, [native[("exit_run", m, str(n))]["time_ns"].median / 1e3
                                for n in (0,) + COUNTS], "o-", color=colours[m], label=LABELS[m])
    ax.axhline(none, color="grey", linestyle="--", label="no destructors")
    ax.set_xscale("symlog", linthresh=1)
    ax.set_xlim(left=0)
    ax.set(xlabel="destructors per thread (N)", ylabel="µs", title="Native: thread create + join")
    ax.set_ylim(bottom=0)
    ax.legend()

    ax = axes[0][2]
    lengths, times, slope, intercept = unregister_line(native)
    ax.errorbar(lengths, [t / 1e3 for t, _ in times], yerr=[s / 1e3 for _, s in times], fmt="o",
                color=colours["registry"], label="measured")
    xs = np.linspace(0, max(lengths), 50)
    ax.plot(xs, (intercept + slope * xs) / 1e3, "-", color="black",
            label=f"{intercept:.0f} ns + {slope:.2f} ns × L")
    ax.set(xlabel="registrations on the thread (L)", ylabel="µs",
           title="Native: register + unregister, list of L")
    ax.legend()

    ax = axes[1][0]
    names = ["no-op\nfloor", "parse\nfloor", "direct", "bridge\nfloor", "bridge"]
    stats = [py_stat(suite, k) for k in ("pair/noop", "pair/parse", "pair/weave", "bridge/floor",
                                         "bridge/sorvane")]
    ax.bar(names, [stat.median for stat in stats], yerr=[stat.spread for stat in stats],
           color=["grey", "silver", "tab:blue", "grey", "tab:purple"])
    ax.set_yscale("log")
    for i, stat in enumerate(stats):
        ax.text(i, stat.median, f"{stat.median:.0f}", ha="center", va="bottom")
    ax.set(ylabel="ns per register + unregister", title="Python: call path")

    ax = axes[1][1]
    for mech, colour, label in (("weave", "tab:blue", "mivra.weave"),
                                ("threading_local", "tab:red", "threading.local + __del__")):
        counts = thread_counts(suite)
        stats = [thread_per(suite, mech, n) for n in counts]
        ax.errorbar(counts, [stat.median for stat in stats], yerr=[stat.spread for stat in stats],
                    fmt="o-", color=colour, label=label, capsize=3)
    ax.set(xscale="log", xlabel="clean-ups per thread (N)", ylabel="ns per clean-up",
           title="Python: register + run at thread exit")
    ax.legend()

    ax = axes[1][2]
    heap = [memory[m]["heap_bytes"] for m in MECHANISMS]
    ax.bar([LABELS[m] for m in MECHANISMS], heap, color=[colours[m] for m in MECHANISMS])
    ax.axhline(memory["node_size"], color="black", linestyle="--",
               label=f"{memory['node_size']}-byte node")
    for i, h in enumerate(heap):
        ax.text(i, h, f"{h:.1f}", ha="center", va="bottom")
    ax.set(ylabel="heap bytes per registration", title="Memory per registration")
    ax.legend()

    fig.tight_layout()
    fig.savefig(out / "benchmarks.png", dpi=110)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", type=Path, default=ROOT / "build" / "bench")
    parser.add_argument("--out", type=Path, default=ROOT / "docs")
    parser.add_argument("--rounds", type=int, default=40, help="rounds of the Python cases")
    parser.add_argument("--reuse", action="store_true",
                        help="rewrite the report from the last run's results")
    args = parser.parse_args()
    build = args.build.resolve()
    args.out.mkdir(parents=True, exist_ok=True)

    # Everything runs on one CPU: unpinned, the start and join of a thread on
    # this kind of machine varies threefold between runs, and the starting
    # and the started thread take turns anyway.
    cpu = max(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {cpu})

    if args.reuse:
        native_report = json.loads((build / "native.json").read_text())
        memory = json.loads((build / "memory.json").read_text())
        suite = json.loads((build / "python.json").read_text())
        profile = json.loads((build / "profile.json").read_text())
        sabi_profile = json.loads((build / "sabi_profile.json").read_text())
    else:
        native_report = run_native(build)
        memory = run_memory(build)
        (build / "memory.json").write_text(json.dumps(memory))
        suite = run_python(build, args.rounds)
        profile = run_profile(build)
        (build / "profile.json").write_text(json.dumps(profile))
        sabi_profile = run_stable_abi_profile(build)
        (build / "sabi_profile.json").write_text(json.dumps(sabi_profile))
    native = native_stats(native_report)
    write_report(args.out, native, memory, suite, profile, sabi_profile, cpu)
    plot(args.out, native, memory, suite)
    print(f"wrote {args.out / 'benchmarks.md'} and {args.out / 'benchmarks.png'}")


if __name__ == "__main__":
    main()
