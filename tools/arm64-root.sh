#!/usr/bin/env bash
# Debian arm64 trees, for building aarch64 code here and running it under
# qemu-aarch64-static -L ROOT: bullseye as the aarch64 wheels' sysroot (the
# glibc of the x86-64 ones), trixie for CPython 3.13 and the libraries that a
# cross-built CPython links, sid for 3.14 and 3.15.
#
#   tools/arm64-root.sh SUITE       make it if needed, print its path
#
# Nothing in them is run by their own maintainer scripts: that would take an
# arm64 machine or binfmt_misc. debootstrap only downloads (--foreign), and
# every package is unpacked, which is all a sysroot and an emulated
# interpreter need. Trees are cached outside the clone (MIVRA_ARM64_CACHE,
# default /var/cache/mivra/arm64), named after the layout and package list
# they were made with, built in a temporary directory and renamed into place
# only when complete.
set -euo pipefail

usage() { echo "usage: $0 bullseye|trixie|sid|musl" >&2; exit 2; }
[ $# -eq 1 ] || usage
suite=$1

case $suite in
  bullseye) packages="libc6-dev" ;;
  # The libraries that the cross-built free-threaded CPython links, and
  # GoogleTest for the cross-built native tests.
  trixie) packages="python3.13 python3.13-venv python3.13-dev libc6-dev zlib1g-dev libffi-dev
    libssl-dev libbz2-dev liblzma-dev libzstd-dev libsqlite3-dev libexpat1-dev libgtest-dev" ;;
  sid) packages="python3.14 python3.14-venv python3.14-dev python3.15 python3.15-venv python3.15-dev" ;;
  # No archive of bookworm's arm64 musl here: its one package, as a file.
  musl) packages=$(ls "${MIVRA_MUSL_SOURCES:-$(cd "$(dirname "$0")/.." && pwd -P)/../shared/musl}"/musl_*_arm64.deb) ;;
  *) usage ;;
esac

[ "$(id -u)" -eq 0 ] || { echo "$0: debootstrap needs root" >&2; exit 1; }

cache=${MIVRA_ARM64_CACHE:-/var/cache/mivra/arm64}
# Raised whenever create() makes a tree differently.
layout=2
tag=$(printf '%s\n' "$layout" "$suite" $packages | sha256sum | cut -c1-12)
root=$cache/$suite-$tag

. "$(dirname "$0")/debian-mirror.sh"

# Every package debootstrap fetched, unpacked over the tree. Its own /lib,
# /bin and /sbin links to usr/ stay links (merged /usr), where a plain tar
# would make them directories.
unpack() {
  local dir=$1 deb
  for deb in "$dir"/var/cache/apt/archives/*.deb; do
    dpkg-deb --fsys-tarfile "$deb" | tar -x --keep-directory-symlink -C "$dir"
  done
  rm -rf "$dir/var/cache/apt/archives"/*.deb "$dir/debootstrap"
}

# qemu's -L and a linker's sysroot resolve the tree's links on the host: each
# absolute one is made relative, to the same target inside the tree.
relative_links() {
  local dir=$1 link target
  find "$dir" -xdev -type l -lname '/*' | while read -r link; do
    target=$(realpath -m "$dir$(readlink "$link")")
    # /proc and the like point at the host's, whatever the tree holds.
    [[ $target == "$dir"/* ]] || continue
    ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$target")" "$link"
  done
}

create() {
  local tmp start=$SECONDS include
  tools/ensure-debs.sh debootstrap debian-archive-keyring
  mkdir -p "$cache"
  # Left by runs that were killed outright; none takes hours.
  find "$cache" -mindepth 1 -maxdepth 1 -name ".$suite-*" -mmin +180 \
    -exec rm -rf --one-file-system {} +
  tmp=$(mktemp -d "$cache/.$suite-$tag.XXXXXX")
  chmod 755 "$tmp"
  trap 'rm -rf --one-file-system "$tmp" "$tmp.log"' EXIT
  echo "arm64-root: creating Debian $suite in $root" >&2
  if [ "$suite" = musl ]; then
    dpkg-deb -x "$packages" "$tmp"
    mv -T "$tmp" "$root" 2>/dev/null && trap - EXIT
    return
  fi
  include=$(echo $packages | tr ' ' ,)
  debootstrap --foreign --arch=arm64 --variant=minbase --include="$include" \
    "$suite" "$tmp" "$(mirror)" >"$tmp.log" 2>&1 \
    || { tail -n 30 "$tmp.log" >&2; rm -f "$tmp.log"; exit 1; }
  rm -f "$tmp.log"
  unpack "$tmp"
  relative_links "$tmp"
  # Someone else may have finished first; theirs is as good.
  # Trees of other package lists stay: another checkout may be building
  # against one.
  mv -T "$tmp" "$root" 2>/dev/null && trap - EXIT
  echo "arm64-root: Debian $suite ready after $((SECONDS - start)) s" >&2
}

cd "$(dirname "$0")/.."
# One creator at a time per tree; the others wait and then use its work.
mkdir -p "$cache"
exec 9>"$cache/.$suite-$tag.lock"
flock 9
[ -d "$root" ] || (create)
exec 9>&-
echo "$root"
