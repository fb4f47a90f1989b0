#!/usr/bin/env bash
# Makes, at the lowest priority, what make check needs last and takes long to
# make: the free-threaded interpreters and the Debian chroots. The chroots
# wait on the network and the interpreters use the CPU that the test runs
# leave idle. The scripts that make them lock, so a part that needs one
# before it is done waits for it instead of making another.
#   tools/prefetch.sh [LOG]      run it in a session of its own (setsid)
set -uo pipefail
cd "$(dirname "$0")/.."
log=${1:-/dev/null}
# A new session is a scheduling group of its own, which competes with the
# tests' group as an equal whatever its processes' nice values: the group's
# own nice value is what yields.
echo 19 >/proc/self/autogroup 2>/dev/null || true
renice -n 19 $$ >/dev/null
{
  (tools/chroot.sh sid root && tools/chroot.sh bullseye root) &
  # Apart, since configure runs on one core.
  tools/free-threaded-python.sh >/dev/null &
  tools/cpython.sh tsan &
  wait
} >>"$log" 2>&1
