#!/usr/bin/env bash
# Debian chroots for what the host cannot give: sid for Python 3.14 and 3.15,
# bullseye as an old-glibc sysroot for the manylinux wheel.
#
#   tools/chroot.sh SUITE root          make it if needed, print its path
#   tools/chroot.sh SUITE run CMD...    run CMD inside, in this tree
#
# Chroots are cached outside the clone (MIVRA_CHROOT_CACHE, default
# /var/cache/mivra/chroots), so fresh clones reuse them. Each is named after
# the package list it was made with: a changed list makes a new one. It is
# built in a temporary directory and renamed into place only when complete,
# so an interrupted run leaves nothing that a later run would trust.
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

[ "$(id -u)" -eq 0 ] || { echo "$0: debootstrap, chroot and mount namespaces need root" >&2; exit 1; }

cache=${MIVRA_CHROOT_CACHE:-/var/cache/mivra/chroots}
# Raised whenever create() makes a chroot differently.
layout=2
tag=$(printf '%s\n' "$layout" "$suite" $packages | sha256sum | cut -c1-12)
root=$cache/$suite-$tag

. "$(dirname "$0")/debian-mirror.sh"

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

create() {
  local tmp start=$SECONDS
  tools/ensure-debs.sh debootstrap
  mkdir -p "$cache"
  # Left by runs that were killed outright; none takes hours.
  find "$cache" -mindepth 1 -maxdepth 1 -name ".$suite-*" -mmin +180 \
    -exec rm -rf --one-file-system {} +
  tmp=$(mktemp -d "$cache/.$suite-$tag.XXXXXX")
  chmod 755 "$tmp"
  trap 'rm -rf --one-file-system "$tmp" "$tmp.log"' EXIT
  echo "chroot: creating Debian $suite in $root" >&2
  debootstrap --variant=minbase "$suite" "$tmp" "$(mirror)" >"$tmp.log" 2>&1 \
    || { tail -n 30 "$tmp.log" >&2; rm -f "$tmp.log"; exit 1; }
  rm -f "$tmp.log"
  # The host's apt settles this for its own archive too.
  echo 'Acquire::Check-Valid-Until "false";' >"$tmp/etc/apt/apt.conf.d/99mivra"
  mkdir -p "$tmp/etc/ssl/certs"
  cp /etc/ssl/certs/ca-certificates.crt "$tmp/etc/ssl/certs/ca-certificates.crt"
  in_root "$tmp" apt-get update -qq
  in_root "$tmp" apt-get install -y -qq --no-install-recommends $packages >/dev/null
  in_root "$tmp" apt-get clean
  # A linker using the tree as a sysroot resolves these links on the host.
  find "$tmp/usr/lib" "$tmp/usr/lib64" -type l -lname '/*' | while read -r link; do
    ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$tmp$(readlink "$link")")" "$link"
  done
  # ca-certificates may have rebuilt the bundle from Debian's own list.
  cp /etc/ssl/certs/ca-certificates.crt "$tmp/etc/ssl/certs/ca-certificates.crt"
  # Someone else may have finished first; theirs is as good.
  if mv -T "$tmp" "$root" 2>/dev/null; then
    trap - EXIT
    # Chroots made for older package lists are never used again.
    find "$cache" -mindepth 1 -maxdepth 1 -name "$suite-*" ! -name "$suite-$tag" \
      -exec rm -rf --one-file-system {} +
  fi
  echo "chroot: Debian $suite ready after $((SECONDS - start)) s" >&2
}

# One creator at a time per chroot; the others wait and then use its work.
mkdir -p "$cache"
exec 9>"$cache/.$suite-$tag.lock"
flock 9
[ -d "$root" ] || (create)
exec 9>&-

case $action in
  root) echo "$root" ;;
  run) [ $# -gt 0 ] || usage; in_root "$root" "$@" ;;
  *) usage ;;
esac
