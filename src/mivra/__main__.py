"""``python -m mivra --includedir | --cmakedir``: where the installed headers are."""

import argparse
import sys
from collections.abc import Sequence

from mivra import get_cmake_dir, get_include


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m mivra",
        description="Print where the installed mivra keeps what extension modules build against.",
    )
    which = parser.add_mutually_exclusive_group(required=True)
    which.add_argument(
        "--includedir",
        action="store_true",
        help="the directory holding mivra_weave.h (for -I)",
    )
    which.add_argument(
        "--cmakedir",
        action="store_true",
        help="the directory holding mivraConfig.cmake (for mivra_DIR)",
    )
    args = parser.parse_args(argv)
    print(get_include() if args.includedir else get_cmake_dir())
    return 0


if __name__ == "__main__":
    sys.exit(main())
