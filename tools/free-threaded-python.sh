#!/usr/bin/env bash
# The free-threaded CPython 3.14 that make dist and make check use: python3.14t
# from PATH, else the one tools/cpython.sh ft builds from the source tarball.
# Exit status 3 (from tools/cpython.sh, with its reason): neither can be had.
set -euo pipefail
command -v python3.14t || exec "$(dirname "$0")/cpython.sh" ft
