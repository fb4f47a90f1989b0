#!/usr/bin/env bash
# Makes, at the lowest priority, what make check needs last and takes long to
# make: the free-threaded interpreters and the Debian chroots. The chroots
# wait on the network and the interpreters use a core that the test runs
# leave idle. The scripts that make them lock, so a part that needs one
# before it is done waits for it instead of making another.
set -uo pipefail
cd "$(dirname "$0")/.."
log=${1:-/dev/null}
{
  (tools/chroot.sh sid root && tools/chroot.sh bullseye root) &
  (tools/free-threaded-python.sh >/dev/null && tools/cpython.sh tsan) &
  wait
} >>"$log" 2>&1
