"""Native: a destructor's registration and run at thread exit, and its thread's join."""

from __future__ import annotations

import functools
import math
from collections.abc import Mapping
from dataclasses import dataclass

from common import (MECHANISMS, Answer, Axes, Json, Stat, Target, fmt, keyed, mechanism_plot,
                    native_cases, native_stats, ns, prose, ratio, section, text)

NAME = "native_cost_per_destructor"
COUNTS = (1, 16, 256, 1000)
TARGET = 1.0
run = functools.partial(native_cases, group="exit_run")


@dataclass(frozen=True)
class Figures:
    # ns per destructor, by "register", "run" or "total", mechanism and N
    per: dict[str, dict[str, dict[int, float]]]
    fixed: dict[str, dict[str, float]]  # the N = 0 case's ns, by mechanism and "register" or "run"
    join: dict[str, dict[int, Stat]]  # create plus join, ns, by mechanism ("none" too) and N
    # The registry's total over another mechanism's, by it and N; None below the noise
    versus: dict[str, dict[int, float | None]]


def figures(raw: Json, results: Mapping[str, Json]) -> Figures:
    native = native_stats(raw)

    def case(m: str, n: int, field: str) -> float:
        return native[("exit_run", m, str(n))][field].median

    fixed = {m: {k: case(m, 0, f"{k}_ns") for k in ("register", "run")} for m in MECHANISMS}
    per = {k: {m: {n: (case(m, n, f"{k}_ns") - fixed[m][k]) / n for n in COUNTS}
               for m in MECHANISMS} for k in ("register", "run")}
    total = per["total"] = {m: {n: per["register"][m][n] + per["run"][m][n] for n in COUNTS}
                            for m in MECHANISMS}
    return Figures(per, fixed,
                   {m: {int(key[2]): fields["time_ns"] for key, fields in native.items()
                        if key[1] == m} for m in MECHANISMS + ("none",)},
                   {m: {n: total["registry"][n] / total[m][n] if total[m][n] > 0 else None
                        for n in COUNTS} for m in MECHANISMS[1:]})


def answer(f: Figures) -> Answer:
    # A thread_local total below the noise leaves the ratio unknown, not met.
    vs_tl = [v for v in f.versus["thread_local"].values() if v is not None]
    shown = {n: "n/a" if v is None else ratio(v) for n, v in f.versus["thread_local"].items()}
    target = Target(text(NAME, "target", target=TARGET),
                    ", ".join(f"N={n}: {v}" for n, v in shown.items()),
                    max(vs_tl) if len(vs_tl) == len(COUNTS) else math.nan, TARGET)
    none = f.join["none"][0]
    cells = keyed(f.per, fmt) | keyed(f.fixed, fmt, "fixed")
    cells |= keyed(f.versus, lambda v: "n/a: below the noise" if v is None else ratio(v), "versus")
    cells |= keyed(f.join, lambda s: f"{ns(s, 1e3, 2)} ({ratio(s.median / none.median)})", "join")
    lines = section("Native: cost per destructor", NAME, "cost")
    lines += prose(NAME, "cost table", **cells)
    lines += section("Native: thread create and join", NAME, "join", none=ns(none, 1e3, 2), **cells)
    # Where one POSIX key per cell is cheaper, or too cheap to tell.
    behind = {n: "too cheap to tell from the noise" if v is None else f"registry {ratio(v)}"
              for n, v in f.versus["posix_key"].items() if v is None or v > 1.0}
    figures = ", ".join(f"{n}: {v}" for n, v in behind.items())
    return Answer(lines, [target],
                  [text(NAME, "behind posix key", figures=figures)] if behind else [],
                  [lambda ax: plot_cost(ax, f), lambda ax: plot_join(ax, f)])


def plot_cost(ax: Axes, f: Figures) -> None:
    mechanism_plot(ax, COUNTS, {m: list(f.per["total"][m].values()) for m in MECHANISMS},
                   xscale="log", xlabel="destructors per thread (N)", ylabel="ns per destructor",
                   title="Native: register + run at thread exit", ylim=(0, None))


def plot_join(ax: Axes, f: Figures) -> None:
    xs = (0,) + COUNTS
    mechanism_plot(ax, xs, {m: [f.join[m][n].median / 1e3 for n in xs] for m in MECHANISMS},
                   (f.join["none"][0].median / 1e3, "no destructors"), linthresh=1, xlim=(0, None),
                   xlabel="destructors per thread (N)", ylabel="µs",
                   title="Native: thread create + join", ylim=(0, None))
