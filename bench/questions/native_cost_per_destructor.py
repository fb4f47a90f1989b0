"""Native: a destructor's registration and run at thread exit, and its thread's join."""

from __future__ import annotations

import functools
import math
from collections.abc import Mapping
from dataclasses import dataclass

from common import (MECHANISMS, Answer, Axes, Json, Plot, Stat, Target, fmt, keyed,
                    mechanism_plot, native_cases, native_stats, ns, prose, ratio, section, text)

NAME = "native_cost_per_destructor"
COUNTS = (1, 16, 256, 1000)
TARGET = 1.0
run = functools.partial(native_cases, group="exit_run")


@dataclass(frozen=True)
class Figures:
    # ns per destructor, by "register", "run" or "total", mechanism and N;
    # None where it is below the noise
    per: dict[str, dict[str, dict[int, float | None]]]
    fixed: dict[str, dict[str, float]]  # the N = 0 case's ns, by mechanism and "register" or "run"
    join: dict[str, dict[int, Stat]]  # create plus join, ns, by mechanism ("none" too) and N
    # The registry's total over another mechanism's, by it and N; None below the noise
    versus: dict[str, dict[int, float | None]]


# What each per-destructor figure sums, of case N less case 0.
PARTS = {"register": ("register_ns",), "run": ("run_ns",), "total": ("register_ns", "run_ns")}
BELOW_NOISE = "n/a: below the noise"


def figures(raw: Json, results: Mapping[str, Json]) -> Figures:
    native = native_stats(raw)

    def case(m: str, n: int, field: str) -> Stat:
        return native[("exit_run", m, str(n))][field]

    def marginal(m: str, n: int, fields: tuple[str, ...]) -> float | None:
        """(case N - case 0) / N; None where the spreads of the two cases
        (their variances summed) cover the difference, as a cost that the
        clock's steps hide can come out as nothing or less."""
        difference = sum(case(m, n, f).median - case(m, 0, f).median for f in fields)
        noise = math.sqrt(sum(case(m, k, f).spread ** 2 for f in fields for k in (0, n)))
        return difference / n if difference > noise else None

    per = {k: {m: {n: marginal(m, n, fields) for n in COUNTS} for m in MECHANISMS}
           for k, fields in PARTS.items()}

    def versus(m: str, n: int) -> float | None:
        mine, theirs = per["total"]["registry"][n], per["total"][m][n]
        return None if mine is None or theirs is None else mine / theirs

    return Figures(per,
                   {m: {k: case(m, 0, f"{k}_ns").median for k in ("register", "run")}
                    for m in MECHANISMS},
                   {m: {int(key[2]): fields["time_ns"] for key, fields in native.items()
                        if key[1] == m} for m in MECHANISMS + ("none",)},
                   {m: {n: versus(m, n) for n in COUNTS} for m in MECHANISMS[1:]})


def answer(f: Figures) -> Answer:
    # A thread_local total below the noise leaves the ratio unknown, not met.
    tl = f.versus["thread_local"]
    target = Target(text(NAME, "target", target=TARGET),
                    ", ".join(f"N={n}: {'n/a' if v is None else ratio(v)}" for n, v in tl.items()),
                    math.nan if None in tl.values() else max(filter(None, tl.values())), TARGET)
    none = f.join["none"][0]
    cells = keyed(f.per, lambda v: BELOW_NOISE if v is None else fmt(v))
    cells |= keyed(f.fixed, fmt, "fixed")
    cells |= keyed(f.versus, lambda v: BELOW_NOISE if v is None else ratio(v), "versus")
    cells |= keyed(f.join, lambda s: f"{ns(s, 1e3, 2)} ({ratio(s.median / none.median)})", "join")
    cost, join = (Plot("native_cost", text(NAME, "cost plot"), lambda ax: plot_cost(ax, f)),
                  Plot("native_join", text(NAME, "join plot"), lambda ax: plot_join(ax, f)))
    lines = section("Native: cost per destructor", NAME, "cost")
    lines += prose(NAME, "cost table", **cells) + cost.image()
    lines += section("Native: thread create and join", NAME, "join", none=ns(none, 1e3, 2), **cells)
    lines += join.image()
    # Where one POSIX key per cell is cheaper, or too cheap to tell.
    behind = ", ".join(f"{n}: " + ("too cheap to tell from the noise" if v is None
                                   else f"registry {ratio(v)}")
                       for n, v in f.versus["posix_key"].items() if v is None or v > 1.0)
    return Answer(lines, [target],
                  [text(NAME, "behind posix key", figures=behind)] if behind else [], [cost, join])


def plot_cost(ax: Axes, f: Figures) -> None:
    # A figure below the noise is a gap in its line.
    mechanism_plot(ax, COUNTS, {m: [math.nan if v is None else v for v in f.per["total"][m].values()]
                                for m in MECHANISMS},
                   xscale="log", xlabel="destructors per thread (N)", ylabel="ns per destructor",
                   title="Native: register + run at thread exit", ylim=(0, None))


def plot_join(ax: Axes, f: Figures) -> None:
    xs = (0,) + COUNTS
    mechanism_plot(ax, xs, {m: [f.join[m][n].median / 1e3 for n in xs] for m in MECHANISMS},
                   (f.join["none"][0].median / 1e3, "no destructors"), linthresh=1, xlim=(0, None),
                   xlabel="destructors per thread (N)", ylabel="µs",
                   title="Native: thread create + join", ylim=(0, None))
