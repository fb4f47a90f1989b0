#!/usr/bin/env bash
# A host program that runs the aarch64 program GUEST under qemu-user, with
# ROOT as its tree (tools/guest.c), built against LIBC: glibc or musl, the
# guest's, which pip reads from it. With GUEST -, OUT runs the aarch64
# program that its arguments name: OUT PROGRAM ARGS...
#   tools/guest.sh glibc|musl ROOT GUEST|- OUT
set -euo pipefail
[ $# -eq 4 ] || { echo "usage: $0 glibc|musl ROOT GUEST|- OUT" >&2; exit 2; }
libc=$1 aroot=$2 guest=${3#-} out=$4
here=$(cd "$(dirname "$0")" && pwd -P)
case $libc in
  glibc) "$here/ensure-debs.sh" gcc qemu-user-static; cc=gcc ;;
  musl) cc=$("$here/toolchain.sh" x86_64-linux-musl)/cc ;;
  *) echo "$0: no C library $libc" >&2; exit 2 ;;
esac
"$here/ensure-debs.sh" qemu-user-static
quote() { printf '"%s"' "$(sed 's/[\\"]/\\&/g' <<<"$1")"; }
"$cc" -O2 -Wall -Werror -o "$out.tmp" "$here/guest.c" \
  -DQEMU="$(quote "$(command -v qemu-aarch64-static)")" -DROOT="$(quote "$aroot")" \
  -DGUEST="$(quote "$guest")"
mv "$out.tmp" "$out"
