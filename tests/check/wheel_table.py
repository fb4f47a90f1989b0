"""The table of wheels, tools/wheels.txt, as records: what make dist writes,
for the checks and tests that hold wheels to it."""

from pathlib import Path
from typing import NamedTuple

TABLE = Path(__file__).resolve().parents[2] / "tools" / "wheels.txt"


class Wheel(NamedTuple):
    tag: str
    platform: str
    builder: str
    toolchain: str
    takes: tuple[str, ...]
    refuses: tuple[str, ...]
    suffix: str
    entry: str


def wheels() -> list[Wheel]:
    rows = []
    for line in TABLE.read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            tag, platform, builder, toolchain, takes, refuses, suffix, entry = line.split()
            rows.append(Wheel(tag, platform, builder, toolchain, tuple(takes.split(",")),
                              tuple(refuses.split(",")), suffix, entry))
    return rows


def wheel_of(file_name: str) -> Wheel:
    """The row a wheel file is of: its tag, and one of its platform tags."""
    _, _, python, abi, platforms = file_name.removesuffix(".whl").split("-")
    found = [row for row in wheels()
             if row.tag == f"{python}-{abi}" and row.platform in platforms.split(".")]
    if len(found) != 1:
        raise LookupError(f"{file_name} is of no one wheel of {TABLE.name}")
    return found[0]
