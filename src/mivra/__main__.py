"""``python -m mivra FLAG``: what extension modules need to build against mivra."""

import argparse
import sys
from collections.abc import Callable, Sequence
from importlib.metadata import version

from mivra import get_cmake_dir, get_include, get_pkgconfig_dir

# Each flag, what it prints, and its help.
ANSWERS: dict[str, tuple[Callable[[], str], str]] = {
    "includedir": (get_include, "the directory holding mivra_weave.h (for -I)"),
    "cflags": (lambda: f"-I{get_include()}", "the compiler flags: -I and that directory"),
    "cmakedir": (get_cmake_dir, "the directory holding mivraConfig.cmake (for mivra_DIR)"),
    "pkgconfigdir": (get_pkgconfig_dir, "the directory holding mivra.pc (for PKG_CONFIG_PATH)"),
    "version": (lambda: version("mivra"), "the installed mivra's version"),
}


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m mivra",
        description="Print what extension modules need to build against the installed mivra.",
    )
    # Not required=True: argparse checks a required group before it looks
    # for unknown arguments, so a mistyped flag would be told a flag is missing.
    which = parser.add_mutually_exclusive_group()
    for name, (_, help_text) in ANSWERS.items():
        which.add_argument(f"--{name}", dest="answer", action="store_const", const=name, help=help_text)
    args = parser.parse_args(argv)
    if args.answer is None:
        flags = " ".join(f"--{name}" for name in ANSWERS)
        parser.error(f"one of the arguments {flags} is required")
    print(ANSWERS[args.answer][0]())
    return 0


if __name__ == "__main__":
    sys.exit(main())
