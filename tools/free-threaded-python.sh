#!/usr/bin/env bash
# The free-threaded CPython 3.X that make dist and make check use: python3.Xt
# from PATH, else the one tools/cpython.sh ft builds from the source tarball.
#   tools/free-threaded-python.sh [3.14|3.15]      3.14 unless told
# Exit status 3 (from tools/cpython.sh, with its reason): neither can be had.
set -euo pipefail
version=${1:-3.14}
command -v "python${version}t" || exec "$(dirname "$0")/cpython.sh" ft "$version"
