"""Native: unregistration against the length of the thread's list, and the line through it."""

from __future__ import annotations

import functools
import statistics
from collections.abc import Mapping

from common import (COLOURS, Answer, Axes, Json, Plot, fmt, md_table, native_cases, native_stats,
                    section, text)

NAME = "unregistration"
run = functools.partial(native_cases, group="unregister")

Line = tuple[list[int], list[tuple[float, float]], float, float]


def figures(raw: Json, results: Mapping[str, Json]) -> Line:
    """Lengths, (median, spread) ns at each, and the line's slope and intercept."""
    native = native_stats(raw)
    keys = sorted(native, key=lambda k: int(k[1]))
    lengths = [int(k[1]) for k in keys]
    times = [(native[k]["time_ns"].median, native[k]["time_ns"].spread) for k in keys]
    slope, intercept = statistics.linear_regression(lengths, [t for t, _ in times])
    return lengths, times, slope, intercept


def answer(line: Line) -> Answer:
    lengths, times, slope, intercept = line
    lines = section("Native: unregistration against list length", NAME, intercept=fmt(intercept),
                    slope=fmt(slope, 3))
    lines += md_table(["L", "Register + unregister (ns)", "Line (ns)"],
                      [[f"{length:,}", f"{fmt(t)} ± {fmt(s)}", fmt(intercept + slope * length)]
                       for length, (t, s) in zip(lengths, times)])
    shown = Plot(NAME, text(NAME, "plot"), lambda ax: plot(ax, line))
    return Answer(lines + shown.image(), plots=[shown])


def plot(ax: Axes, line: Line) -> None:
    lengths, times, slope, intercept = line
    ax.errorbar(lengths, [t / 1e3 for t, _ in times], yerr=[s / 1e3 for _, s in times], fmt="o",
                color=COLOURS["registry"], label="measured")
    ends = [0, max(lengths)]
    ax.plot(ends, [(intercept + slope * x) / 1e3 for x in ends], "-", color="black",
            label=f"{intercept:.0f} ns + {slope:.2f} ns × L")
    ax.set(xlabel="registrations on the thread (L)", ylabel="µs",
           title="Native: register + unregister, list of L")
    ax.legend()
