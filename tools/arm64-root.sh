#!/usr/bin/env bash
# Debian arm64 trees, for building aarch64 code here and running it under
# qemu-aarch64-static -L ROOT: bullseye as the aarch64 wheels' sysroot (the
# glibc of the x86-64 ones), trixie for CPython 3.13 and the libraries that a
# cross-built CPython links, sid for 3.14 and 3.15; musl, bookworm's musl
# package for arm64 alone (from ../shared/musl, MIVRA_MUSL_SOURCES), for the
# musl interpreters. Made and cached by tools/debian-tree.sh.
#
#   tools/arm64-root.sh SUITE       make it if needed, print its path
set -euo pipefail

usage() { echo "usage: $0 bullseye|trixie|sid|musl" >&2; exit 2; }
[ $# -eq 1 ] || usage
suite=$1
here=$(cd "$(dirname "$0")" && pwd -P)

case $suite in
  bullseye) packages="libc6-dev" ;;
  # The libraries that the cross-built free-threaded CPython links, and
  # GoogleTest for the cross-built native tests.
  trixie) packages="python3.13 python3.13-venv python3.13-dev libc6-dev zlib1g-dev libffi-dev
    libssl-dev libbz2-dev liblzma-dev libzstd-dev libsqlite3-dev libexpat1-dev libgtest-dev" ;;
  sid) packages="python3.14 python3.14-venv python3.14-dev python3.15 python3.15-venv python3.15-dev" ;;
  # No archive of bookworm's arm64 musl here: its one package, as a file.
  musl) packages=$(ls "${MIVRA_MUSL_SOURCES:-$here/../../shared/musl}"/musl_*_arm64.deb) ;;
  *) usage ;;
esac
exec "$here/debian-tree.sh" arm64 "$suite" $packages
