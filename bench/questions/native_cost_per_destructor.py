"""Native: what a destructor costs at thread exit, registration and run,
against C++ thread_local and one POSIX key per cell; and what the same
threads cost to create and join. The exit_run cases of bench/native_bench.cpp.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import TYPE_CHECKING

from common import (COLOURS, LABELS, MECHANISMS, Answer, Bench, Json, NativeStats, Target, fmt,
                    md_table, native_cases, native_stats, ratio)

if TYPE_CHECKING:
    from matplotlib.axes import Axes

COUNTS = (1, 16, 256, 1000)
TARGET = 1.0

COST_PROSE = (
    "Each case starts a thread that makes N registrations and ends. *Register* is the "
    "registration loop timed on that thread; *run* is the exit run, from the first "
    "destructor glibc calls at the thread's exit to the last one of the mechanism, "
    "stamped by two extra registrations that every case (N = 0 too) carries. "
    "Per destructor is the marginal cost, (case N − case 0) / N. Every destructor "
    "does the same nothing with the value it is given.")
JOIN_AFTERWORD = (
    "At N = 1,000 the registry's thread spends its extra time making and freeing "
    "1,000 nodes, and the page faults of the fresh heap they live on; "
    "thread_local's entries are larger, and each registration takes glibc's loader "
    "lock and counts itself on its owning module with an atomic add, which the run "
    "undoes one entry at a time.")
POSIX_KEY_WHY = (
    "A key's value is a slot in an array the thread already has, set without any "
    "allocation (glibc allocates one block per 32 keys), and the exit run clears the "
    "slot in place. The registry makes one allocation per registration and frees it in "
    "the run. What it buys: any number of cells, where keys stop at 1,024 for the whole "
    "process, shared by every library in it; and a run in registration order.")


def run(bench: Bench) -> Json:
    return native_cases(bench, "exit_run")


def per_destructor(native: NativeStats, mechanism: str, field: str, count: int) -> float:
    base = native[("exit_run", mechanism, "0")][field].median
    return (native[("exit_run", mechanism, str(count))][field].median - base) / count


def answer(raw: Json, results: Mapping[str, Json]) -> Answer:
    native = native_stats(raw)
    total = {m: {n: per_destructor(native, m, "register_ns", n)
                 + per_destructor(native, m, "run_ns", n) for n in COUNTS} for m in MECHANISMS}
    vs_tl = {n: total["registry"][n] / total["thread_local"][n] for n in COUNTS}
    target = Target(f"registration + run per destructor ≤ {TARGET}× C++ thread_local",
                    ", ".join(f"N={n}: {ratio(vs_tl[n])}" for n in COUNTS),
                    max(vs_tl.values()), TARGET)
    return Answer(cost_section(native, total) + join_section(native), [target],
                  behind_posix_key(total),
                  [lambda ax: plot_cost(ax, total), lambda ax: plot_join(ax, native)])


def cost_section(native: NativeStats, total: dict[str, dict[int, float]]) -> list[str]:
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
    lines = ["## Native: cost per destructor", "", COST_PROSE, ""]
    lines += md_table(["N", "Mechanism", "Register (ns)", "Run (ns)", "Register + run (ns)",
                       "Registry ÷ this"], rows)
    lines += ["Fixed cost per thread (the N = 0 case: stamps only), in ns:", ""]
    return lines + md_table(["Mechanism", "Register", "Run"],
                            [[LABELS[m], fmt(native[("exit_run", m, "0")]["register_ns"].median),
                              fmt(native[("exit_run", m, "0")]["run_ns"].median)]
                             for m in MECHANISMS])


def join_section(native: NativeStats) -> list[str]:
    none = native[("exit_run", "none", "0")]["time_ns"]
    rows = []
    for n in COUNTS:
        row = [str(n)]
        for m in MECHANISMS:
            t = native[("exit_run", m, str(n))]["time_ns"]
            row.append(f"{fmt(t.median / 1e3, 2)} ± {fmt(t.spread / 1e3, 2)} "
                       f"({ratio(t.median / none.median)})")
        rows.append(row)
    lines = ["## Native: thread create and join", "",
             f"The same threads, timed from the starting thread. Without any destructor: "
             f"{fmt(none.median / 1e3, 2)} ± {fmt(none.spread / 1e3, 2)} µs.", ""]
    lines += md_table(["N"] + [f"{LABELS[m]} µs (÷ none)" for m in MECHANISMS], rows)
    return lines + [JOIN_AFTERWORD, ""]


def behind_posix_key(total: dict[str, dict[int, float]]) -> list[str]:
    vs_key = {n: total["registry"][n] / total["posix_key"][n] for n in COUNTS
              if total["posix_key"][n] > 0}
    behind = [n for n in COUNTS if vs_key.get(n, 0.0) > 1.0 or n not in vs_key]
    if not behind:
        return []
    figures = ", ".join(f"{n}: registry {ratio(vs_key[n])}" if n in vs_key
                        else f"{n}: too cheap to tell from the noise" for n in behind)
    return [f"**One POSIX key per cell** is cheaper per destructor (N = {figures}). "
            + POSIX_KEY_WHY]


def plot_cost(ax: Axes, total: dict[str, dict[int, float]]) -> None:
    for m in MECHANISMS:
        ax.plot(COUNTS, [total[m][n] for n in COUNTS], "o-", color=COLOURS[m], label=LABELS[m])
    ax.set(xscale="log", xlabel="destructors per thread (N)", ylabel="ns per destructor",
           title="Native: register + run at thread exit")
    ax.set_ylim(bottom=0)
    ax.legend()


def plot_join(ax: Axes, native: NativeStats) -> None:
    none = native[("exit_run", "none", "0")]["time_ns"].median / 1e3
    for m in MECHANISMS:
        ax.plot((0,) + COUNTS, [native[("exit_run", m, str(n))]["time_ns"].median / 1e3
                                for n in (0,) + COUNTS], "o-", color=COLOURS[m], label=LABELS[m])
    ax.axhline(none, color="grey", linestyle="--", label="no destructors")
    ax.set_xscale("symlog", linthresh=1)
    ax.set_xlim(left=0)
    ax.set(xlabel="destructors per thread (N)", ylabel="µs", title="Native: thread create + join")
    ax.set_ylim(bottom=0)
    ax.legend()
