#!/usr/bin/env bash
# Debian chroots for what the host cannot give: sid for Python 3.14 and 3.15,
# bullseye as an old-glibc sysroot for the manylinux wheel. Made and cached
# by tools/debian-tree.sh.
#
#   tools/chroot.sh SUITE root          make it if needed, print its path
#   tools/chroot.sh SUITE run CMD...    run CMD inside, in this tree
set -euo pipefail

usage() { echo "usage: $0 sid|bullseye root | run CMD..." >&2; exit 2; }
[ $# -ge 2 ] || usage
suite=$1 action=$2
shift 2

case $suite in
  # make test inside needs a compiler, GoogleTest, Relacy and nm; CMake and Ninja
  # come from PyPI in each venv.
  sid) packages="python3.14 python3.14-venv python3.14-dev python3.15 python3.15-venv python3.15-dev
    g++ make libgtest-dev relacy-dev binutils ca-certificates" ;;
  # Only glibc's headers and libraries to link against: the host's compiler
  # builds, with its own C++ headers and runtime (cmake/sysroot.cmake).
  bullseye) packages="libc6-dev" ;;
  *) usage ;;
esac

here=$(cd "$(dirname "$0")" && pwd -P)
root=$("$here/debian-tree.sh" amd64 "$suite" $packages)
case $action in
  root) echo "$root" ;;
  run) [ $# -gt 0 ] || usage; exec "$here/debian-tree.sh" run "$root" "$@" ;;
  *) usage ;;
esac
