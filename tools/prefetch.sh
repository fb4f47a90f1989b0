#!/usr/bin/env bash
# Makes what make check needs and takes long to make, beside the tests: the
# free-threaded and musl interpreters (x86-64 and aarch64), the Debian
# chroots and the arm64 roots. The scripts that make them lock, so a part that needs one
# before it is done waits for it instead of making another.
#   tools/prefetch.sh [LOG]      run it in a session of its own (setsid)
set -uo pipefail
cd "$(dirname "$0")/.."
log=${1:-/dev/null}
# In a session of its own, this is a scheduling group of its own, which gets
# an equal share of the CPU beside the tests' group whatever its processes'
# nice values. That is wanted: the TSan interpreter is the start of the
# longest chain of make check, and at the lowest priority (the group's own
# nice value, /proc/self/autogroup) it waited for every other part.
{
  parts=$(tools/step.sh parts | cut -d' ' -f2)
  (
    tools/chroot.sh sid root && tools/chroot.sh bullseye root
    # The aarch64 parts' wheel sysroot and interpreters. Trixie's comes with
    # the aarch64 CPython builds below, which start by making it.
    if grep -q aarch64 <<<"$parts"; then tools/arm64-root.sh sid && tools/arm64-root.sh bullseye; fi
  ) >/dev/null &
  # The interpreters that the parts of make check name (a free-threaded
  # wheel's part needs the interpreter that builds it) and those that build
  # the wheels of tools/wheels.txt, each once and apart, since configure
  # runs on one core. An aarch64 build waits, by the locks of the scripts
  # that make them, for its root and for the x86-64 build of the same
  # version that it is built with.
  mapfile -t builds < <({
    for part in $parts; do
      case $part in
        check-musl-aarch64-*) echo "musl-aarch64 ${part##*-}" ;;
        check-musl-*) echo "musl ${part##*-}" ;;
        check-*aarch64*-3.*t) echo "ft-aarch64 ${part##*-}" | sed 's/t$//' ;;
        check-free-threaded-*t|check-wheel-*t) echo "ft ${part##*-}" | sed 's/t$//' ;;
        check-tsan-*t) echo "tsan ${part##*-}" | sed 's/t$//' ;;
      esac
    done
    tools/wheels.sh rows | awk '$3 ~ /:/ { sub(":", " ", $3); print $3 }'
  } | sort -u)
  for build in "${builds[@]}"; do
    read -r kind version <<<"$build"
    if [ "$kind" = ft ]; then
      tools/free-threaded-python.sh "$version" >/dev/null &
    else
      tools/cpython.sh "$kind" "$version" >/dev/null &
    fi
  done
  wait
} >>"$log" 2>&1
