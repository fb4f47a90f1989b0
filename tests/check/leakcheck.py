"""Runs a driver under valgrind memcheck and fails on any block that our code
lost, definitely or indirectly: churn.py (thread churn through _weave and the
bridge), or workers.py (the worker_scratch example's threads, which never
attach to Python; it must be importable).

The interpreter loses blocks of its own at exit; those are counted and shown
but not judged. A lost block is ours when our module, the example, or a
foreign call (only the drivers make those) asked for it: see Loss.is_ours.
A short run with a planted leak goes first, to show that such a block is
indeed caught.
"""

from __future__ import annotations

import os
import subprocess
import sys
import xml.etree.ElementTree as ET
from dataclasses import dataclass
from pathlib import Path

HERE = Path(__file__).resolve().parent
OUT = HERE.parents[1] / "build" / "check"
LOST_KINDS = ("Leak_DefinitelyLost", "Leak_IndirectlyLost")
OUR_OBJECTS = ("_weave.", "_sorvane.", "worker_scratch.")


@dataclass
class Loss:
    kind: str
    blocks: int
    size: int
    stack: list[tuple[str, str]]  # (object, function), innermost first

    def is_ours(self) -> bool:
        # Walk out from the allocator. Our module, or a foreign call, first
        # means our code asked for the block; the evaluation loop first means
        # Python code asked for it, even when our code started that code (the
        # bridge's import of mivra.weave). So does the compiler first: the
        # names it interns (nanobind compiles a helper as worker_scratch is
        # imported) live as long as the interpreter, among its exit losses.
        for obj, fn in self.stack:
            name = Path(obj).name
            if name.startswith(OUR_OBJECTS) or name.startswith("libffi"):
                return True
            if fn in ("_PyEval_EvalFrameDefault", "Py_CompileStringObject"):
                return False
        return False

    def describe(self) -> str:
        frames = "\n".join(f"    {fn or '???'} ({Path(obj).name})" for obj, fn in self.stack)
        return f"{self.kind}: {self.size} bytes in {self.blocks} blocks\n{frames}"


# driver -> (arguments of the real run, of the planted run)
DRIVERS = {
    "churn": (["--threads", "3000"], ["--threads", "32", "--plant-leak"]),
    "workers": (["--threads", "1000"], ["--threads", "50", "--plant-leak"]),
}


def run(name: str, driver: str, *driver_args: str) -> list[Loss]:
    OUT.mkdir(parents=True, exist_ok=True)
    report = OUT / f"{name}.xml"
    command = [
        "valgrind", "--tool=memcheck", "--leak-check=full",
        "--show-leak-kinds=definite,indirect", "--num-callers=40",
        "--xml=yes", f"--xml-file={report}", "-q",
        sys.executable, str(HERE / f"{driver}.py"), *driver_args,
    ]
    # Without pymalloc every object is a block of its own, seen by valgrind.
    env = dict(os.environ, PYTHONMALLOC="malloc")
    result = subprocess.run(command, env=env, timeout=600)
    if result.returncode != 0:
        raise SystemExit(f"leakcheck: {name} exited with {result.returncode}")
    return parse(report)


def parse(report: Path) -> list[Loss]:
    losses = []
    for error in ET.parse(report).getroot().iter("error"):
        kind = error.findtext("kind", "")
        if kind not in LOST_KINDS:
            continue
        frames = error.find("stack")
        stack = [
            (frame.findtext("obj", ""), frame.findtext("fn", ""))
            for frame in (frames if frames is not None else [])
        ]
        leaked = error.find("xwhat")
        blocks = int(leaked.findtext("leakedblocks", "0")) if leaked is not None else 0
        size = int(leaked.findtext("leakedbytes", "0")) if leaked is not None else 0
        losses.append(Loss(kind, blocks, size, stack))
    return losses


def main() -> int:
    driver = sys.argv[1] if len(sys.argv) > 1 else "churn"
    if driver not in DRIVERS:
        raise SystemExit(f"usage: leakcheck.py [{' | '.join(DRIVERS)}]")
    real_args, planted_args = DRIVERS[driver]
    planted = [loss for loss in run(f"{driver}-planted", driver, *planted_args)
               if loss.is_ours()]
    if not planted:
        print("leakcheck: a planted lost block went unseen; the check cannot be trusted")
        return 1
    print(f"leakcheck: planted leak seen ({planted[0].size} bytes in "
          f"{planted[0].blocks} block), as it must be")

    losses = run(driver, driver, *real_args)
    ours = [loss for loss in losses if loss.is_ours()]
    theirs = [loss for loss in losses if not loss.is_ours()]
    print(f"leakcheck: interpreter's own lost blocks, not judged: "
          f"{sum(loss.blocks for loss in theirs)} in {len(theirs)} records")
    if ours:
        for loss in ours:
            print(loss.describe())
        print(f"leakcheck: FAILED, {len(ours)} lost records allocated by our code")
        return 1
    print("leakcheck: no definitely or indirectly lost block allocated by our code")
    return 0


if __name__ == "__main__":
    sys.exit(main())
