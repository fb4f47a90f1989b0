#!/usr/bin/env bash
# Debian trees, made from a suite, a machine and a package list, for the
# chroots (tools/chroot.sh) and the arm64 trees (tools/arm64-root.sh):
#   tools/debian-tree.sh amd64|arm64 SUITE PACKAGE...
#       make it if needed, print its path
#   tools/debian-tree.sh run ROOT CMD...
#       run CMD chrooted into an amd64 tree, in this work tree
# An amd64 tree is debootstrapped and its packages installed by its own apt,
# inside. In an arm64 one nothing is run, which would take an arm64 machine
# or binfmt_misc: debootstrap only downloads (--foreign), and every package
# is unpacked, which is all a sysroot and an emulated interpreter need. A
# PACKAGE that is a .deb file is unpacked alone, without a suite's archive.
# Trees are cached outside the clone (MIVRA_CHROOT_CACHE for amd64, default
# /var/cache/mivra/chroots; MIVRA_ARM64_CACHE for arm64, default
# /var/cache/mivra/arm64), named after the layout and package list they were
# made with, built in a temporary directory and renamed into place only when
# complete, so an interrupted run leaves nothing that a later run would
# trust. Trees of other package lists stay: another checkout may be using
# one.
set -euo pipefail

usage() { sed -n '2,/^set /p' "$0" | sed '$d' >&2; exit 2; }
[ $# -ge 2 ] || usage
[ "$(id -u)" -eq 0 ] || { echo "$0: debootstrap, chroot and mount namespaces need root" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd -P)
. "$here/debian-mirror.sh"

# Runs "$@" chrooted into $1 in a mount namespace of its own: /proc, /dev, a
# fresh /tmp and the work tree exist for this call only and vanish with it,
# whatever the command does.
in_root() {
  local dir=$1 tree
  shift
  tree=$(pwd -P)
  cp /etc/resolv.conf "$dir/etc/resolv.conf"
  unshare --mount --propagation private -- bash -euo pipefail -c '
    dir=$1 tree=$2; shift 2
    mount -t proc proc "$dir/proc"
    mount --rbind /dev "$dir/dev"
    mount -t tmpfs -o mode=1777 tmp "$dir/tmp"
    mkdir -p "$dir$tree"
    mount --bind "$tree" "$dir$tree"
    exec chroot "$dir" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb CI="${CI:-}" \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      DEBIAN_FRONTEND=noninteractive \
      /bin/bash -c "cd \"\$0\" && exec \"\$@\"" "$tree" "$@"
  ' in_root "$dir" "$tree" "$@"
}

if [ "$1" = run ]; then
  shift
  root=$1
  shift
  [ $# -gt 0 ] || usage
  in_root "$root" "$@"
  exit
fi

machine=$1 suite=$2
shift 2
packages=$*
case $machine in
  amd64) cache=${MIVRA_CHROOT_CACHE:-/var/cache/mivra/chroots} ;;
  arm64) cache=${MIVRA_ARM64_CACHE:-/var/cache/mivra/arm64} ;;
  *) usage ;;
esac
# Raised whenever create() makes a tree differently.
layout=2
tag=$(printf '%s\n' "$layout" "$suite" $packages | sha256sum | cut -c1-12)
root=$cache/$suite-$tag

# A linker using the tree as a sysroot, and qemu's -L, resolve the tree's
# links on the host: each absolute one is made relative, to the same target
# inside the tree.
relative_links() {
  local dir=$1 link target
  find "$dir" -xdev -type l -lname '/*' | while read -r link; do
    target=$(realpath -m "$dir$(readlink "$link")")
    # /proc and the like point at the host's, whatever the tree holds.
    [[ $target == "$dir"/* ]] || continue
    ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$target")" "$link"
  done
}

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

debootstrap_into() {
  local dir=$1 log=$1.log
  shift
  debootstrap --variant=minbase "$@" "$suite" "$dir" "$(mirror)" >"$log" 2>&1 \
    || { tail -n 30 "$log" >&2; rm -f "$log"; exit 1; }
  rm -f "$log"
}

amd64_tree() {
  local dir=$1
  debootstrap_into "$dir"
  # The host's apt settles this for its own archive too.
  echo 'Acquire::Check-Valid-Until "false";' >"$dir/etc/apt/apt.conf.d/99mivra"
  mkdir -p "$dir/etc/ssl/certs"
  cp /etc/ssl/certs/ca-certificates.crt "$dir/etc/ssl/certs/ca-certificates.crt"
  in_root "$dir" apt-get update -qq
  in_root "$dir" apt-get install -y -qq --no-install-recommends $packages >/dev/null
  in_root "$dir" apt-get clean
  relative_links "$dir"
  # ca-certificates may have rebuilt the bundle from Debian's own list.
  cp /etc/ssl/certs/ca-certificates.crt "$dir/etc/ssl/certs/ca-certificates.crt"
}

arm64_tree() {
  local dir=$1 deb
  if [[ $packages == *.deb ]]; then
    for deb in $packages; do dpkg-deb -x "$deb" "$dir"; done
    return
  fi
  debootstrap_into "$dir" --foreign --arch=arm64 --include="$(echo $packages | tr ' ' ,)"
  unpack "$dir"
  relative_links "$dir"
}

create() {
  local tmp start=$SECONDS
  "$here/ensure-debs.sh" debootstrap debian-archive-keyring
  # Left by runs that were killed outright; none takes hours.
  find "$cache" -mindepth 1 -maxdepth 1 -name ".$suite-*" -mmin +180 \
    -exec rm -rf --one-file-system {} +
  tmp=$(mktemp -d "$cache/.$suite-$tag.XXXXXX")
  chmod 755 "$tmp"
  trap 'rm -rf --one-file-system "$tmp" "$tmp.log"' EXIT
  echo "debian-tree: creating Debian $suite for $machine in $root" >&2
  "${machine}_tree" "$tmp"
  # Someone else may have finished first; theirs is as good.
  mv -T "$tmp" "$root" 2>/dev/null && trap - EXIT
  echo "debian-tree: Debian $suite for $machine ready after $((SECONDS - start)) s" >&2
}

# One creator at a time per tree; the others wait and then use its work.
mkdir -p "$cache"
exec 9>"$cache/.$suite-$tag.lock"
flock 9
[ -d "$root" ] || (create)
exec 9>&-
echo "$root"
