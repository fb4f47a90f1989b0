#!/usr/bin/env python3
"""Writes the symbols that a CPython source tree's Misc/stable_abi.toml puts
in its stable ABI on Linux, one a line: what an abi3t module built for that
version may leave for the interpreter to resolve. tools/check-wheel.sh reads
the list that this made from 3.15, tools/abi3t-symbols.txt.

    tools/stable-abi-symbols.py CPYTHON_TARBALL_OR_TREE > tools/abi3t-symbols.txt
"""

import sys
import tarfile
import tomllib
from pathlib import Path
from typing import Any

# Feature macros that a Linux release build of CPython does not define.
NOT_ON_LINUX = {"MS_WINDOWS", "USE_STACKCHECK", "Py_REF_DEBUG", "Py_TRACE_REFS"}


def read_manifest(source: Path) -> tuple[str, dict[str, Any]]:
    if source.is_dir():
        return source.name, tomllib.loads((source / "Misc/stable_abi.toml").read_text())
    with tarfile.open(source) as tree:
        member = next(m for m in tree.getmembers() if m.name.endswith("/Misc/stable_abi.toml"))
        extracted = tree.extractfile(member)
        assert extracted is not None
        return member.name.split("/")[0], tomllib.loads(extracted.read().decode())


def symbols(manifest: dict[str, Any]) -> list[str]:
    names = []
    for kind in ("function", "data"):
        for name, item in manifest.get(kind, {}).items():
            if item.get("ifdef") not in NOT_ON_LINUX:
                names.append(name)
    return sorted(names)


def main() -> None:
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    tree, manifest = read_manifest(Path(sys.argv[1]))
    print(f"# The stable ABI of {tree} on Linux, from Misc/stable_abi.toml by {Path(__file__).name}")
    for name in symbols(manifest):
        print(name)


if __name__ == "__main__":
    main()
