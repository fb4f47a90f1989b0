"""Runs one question's Python cases in a process of its own, for bench/run.py.

    py_bench.py MODULES QUESTION rounds ROUNDS SECONDS OUTPUT
        every case in rotated rounds; writes seconds per loop, one per round
    py_bench.py MODULES QUESTION once CASE LOOPS
        one case for so many loops, to be counted under callgrind

MODULES is the bench build's directory of helper modules; QUESTION names a
module of bench/questions that has cases(modules).
"""

from __future__ import annotations

import importlib
import json
import sys
from pathlib import Path

from common import interleaved


def main() -> None:
    modules, question, mode, *rest = sys.argv[1:]
    sys.path.insert(0, modules)
    cases = importlib.import_module(f"questions.{question}").cases(Path(modules))
    if mode == "once":
        case, loops = rest
        cases[case](int(loops))
    elif mode == "rounds":
        rounds, seconds, output = int(rest[0]), float(rest[1]), rest[2]
        figures = interleaved(cases, rounds, seconds)
        Path(output).write_text(json.dumps({"rounds": rounds, "cases": figures}))
    else:
        raise SystemExit(f"unknown mode {mode!r}: rounds or once")


if __name__ == "__main__":
    main()
