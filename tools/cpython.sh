#!/usr/bin/env bash
# Free-threaded CPython built from a source tarball, for what no package
# source offers: the free-threaded interpreter and its ThreadSanitizer build.
#
#   tools/cpython.sh ft|tsan     build it if needed, print its python3.Xt path
#
# The tarball is CPYTHON_TARBALL, by default ../shared/cpython/Python-3.14.7.tar.xz
# beside the clone. Builds are cached outside the clone (MIVRA_CPYTHON_CACHE,
# default /var/cache/mivra/cpython), named by the tarball's hash and the
# variant. An installed CPython cannot be moved, so each is configured with
# its final prefix; a marker written last says the install is complete, and a
# prefix without it is removed and built again.
set -euo pipefail

usage() { echo "usage: $0 ft|tsan" >&2; exit 2; }
[ $# -eq 1 ] || usage
variant=$1
case $variant in
  ft) options="--disable-gil" ;;
  # pip under TSan is slow and not ours to test: venvs get their packages
  # from a pip run by another interpreter (pip --python).
  tsan) options="--disable-gil --with-thread-sanitizer --without-ensurepip" ;;
  *) usage ;;
esac

here=$(cd "$(dirname "$0")/.." && pwd -P)
tarball=${CPYTHON_TARBALL:-$here/../shared/cpython/Python-3.14.7.tar.xz}
[ -f "$tarball" ] || { echo "$0: no CPython tarball at $tarball (set CPYTHON_TARBALL)" >&2; exit 3; }

cache=${MIVRA_CPYTHON_CACHE:-/var/cache/mivra/cpython}
# Raised whenever the build below changes.
layout=1
tag=$( { sha256sum <"$tarball"; echo "$layout $options"; } | sha256sum | cut -c1-12)
prefix=$cache/$variant-$tag
marker=$prefix/.complete

find_python() { find "$prefix/bin" -maxdepth 1 -name 'python3.*t' -type f | sort | head -n 1; }

build() {
  local start=$SECONDS
  "$here/tools/ensure-debs.sh" build-essential pkg-config libssl-dev libffi-dev zlib1g-dev \
    libbz2-dev liblzma-dev libsqlite3-dev libreadline-dev uuid-dev libgdbm-dev \
    libgdbm-compat-dev libncurses-dev libzstd-dev xz-utils
  rm -rf --one-file-system "$prefix"
  mkdir -p "$cache"
  # Global: the trap runs after build() has returned.
  src=$(mktemp -d "$cache/.src-$variant-$tag.XXXXXX")
  trap 'rm -rf --one-file-system "$src"' EXIT
  echo "cpython: building $variant ($options) into $prefix" >&2
  tar -xJf "$tarball" -C "$src" --strip-components=1
  (
    cd "$src"
    ./configure --prefix="$prefix" $options >"$src/configure.log" 2>&1 \
      || { tail -n 30 "$src/configure.log" >&2; exit 1; }
    make -j"$(nproc)" >"$src/make.log" 2>&1 || { tail -n 40 "$src/make.log" >&2; exit 1; }
    make install >"$src/install.log" 2>&1 || { tail -n 40 "$src/install.log" >&2; exit 1; }
  )
  # Kept with the install: the TSan run needs CPython's own suppressions.
  cp -r "$src/Tools/tsan" "$prefix/tsan-suppressions"
  touch "$marker"
  echo "cpython: $variant ready after $((SECONDS - start)) s" >&2
}

# One builder at a time per prefix; the others wait and then reuse its work.
mkdir -p "$cache"
exec 9>"$cache/.$variant-$tag.lock"
flock 9
[ -f "$marker" ] || build
find_python
