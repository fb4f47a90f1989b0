#!/usr/bin/env bash
# CPython built from a source tarball, for what no package source offers:
# the free-threaded interpreter, its ThreadSanitizer build, the free-threaded
# interpreter for aarch64, and CPython on musl for x86-64 and aarch64.
#
#   tools/cpython.sh ft|tsan|ft-aarch64 [3.14|3.15]
#                 build it if needed (3.14 unless told), print its python3.Xt path
#   tools/cpython.sh musl|musl-aarch64 3.13|3.14t|3.15t
#                 the same for musl; a trailing t is the free-threaded build
#
# The tarball is the newest Python-3.X.*.tar.xz in CPYTHON_TARBALLS, by
# default ../shared/cpython beside the clone; CPYTHON_TARBALL, if it is one of
# 3.X, goes before it (one run asks for two versions). Builds are cached
# outside the clone (MIVRA_CPYTHON_CACHE, default /var/cache/mivra/cpython),
# named by the tarball's hash and the variant. An installed CPython cannot be
# moved, so each is configured with its final prefix; a marker written last
# says the install is complete, and a prefix without it is removed and built
# again. Without a tarball, the newest complete build of the variant made the
# same way is used: a clone elsewhere still finds what an earlier run built.
# Exit status 3: neither is to be had.
#
# ft-aarch64 is the ft build cross-compiled by Debian's aarch64 compiler
# against the arm64 root of tools/arm64-root.sh trixie, with the ft build of
# the same tarball as its build Python. It runs as
# qemu-aarch64-static -L ROOT PATH, with the root it was built against, and
# PATH-qemu beside it is a host program (tools/guest.sh) that runs it so.
# It keeps its own argv[0]: sys.executable is that program (or a venv's link
# to it), so venvs, subprocesses and #! lines of pip's scripts run the guest
# again. It is a program, not a script, and built against the guest's C
# library, since pip reads the C library from the ELF interpreter of
# sys.executable.
#
# musl and musl-aarch64 are built by the compilers of tools/toolchain.sh,
# with zlib and libffi from ../shared/musl (MIVRA_MUSL_SOURCES) built static
# into them. musl-aarch64 runs under qemu with an arm64 musl tree
# (tools/arm64-root.sh musl), and its build Python is the musl
# build of the same version.
set -euo pipefail

usage() { echo "usage: $0 ft|tsan|ft-aarch64 [3.14|3.15] | musl|musl-aarch64 3.13|3.14t|3.15t" >&2; exit 2; }
[ $# -eq 1 ] || [ $# -eq 2 ] || usage
variant=$1 version=${2:-3.14}
case $variant-$version in
  musl-3.13|musl-aarch64-3.13) gil=on ;;
  musl-3.1[45]t|musl-aarch64-3.1[45]t) gil=off version=${version%t} ;;
  musl-*) usage ;;
  *-3.14|*-3.15) gil=off ;;
  *) usage ;;
esac
# What the interpreter is called: python3.13, python3.15t.
abiflag=t
[ $gil = off ] || abiflag=
python_name=python$version$abiflag
# Modules that nothing run here imports: each one costs build time, and more
# so instrumented. (_lsprof stays: Meson imports cProfile.)
unused="_decimal _tkinter _curses _curses_panel readline _dbm _gdbm _codecs_cn _codecs_hk
  _codecs_iso2022 _codecs_jp _codecs_kr _codecs_tw _multibytecodec _uuid _remote_debugging
  xxsubtype _xxtestfuzz _testbuffer _testinternalcapi _testlimitedcapi _testclinic
  _testclinic_limited _testimportmultiple _testmultiphase _testsinglephase _ctypes_test
  xxlimited xxlimited_35"
case $variant in
  # -O1 without debug information builds in half the time of the default
  # "-O3 -g" (175 s against 351 s on 2 cores): what runs on it is mivra's
  # code and the test tools, not CPython's own speed.
  ft|ft-aarch64) options=(--disable-gil "OPT=-DNDEBUG -O1 -Wall") ;;
  # No OpenSSL and no pip: what runs on them gets pip and the test extras
  # from a glibc Python's pip, as the aarch64 guests do.
  musl|musl-aarch64)
    options=(--without-ensurepip "OPT=-DNDEBUG -O1 -Wall")
    [ $gil = on ] || options+=(--disable-gil)
    unused+=" _ssl _hashlib _sqlite3 _lzma _bz2 _zstd" ;;
  # pip under TSan is slow and not ours to test: venvs get their packages
  # from a pip run by another interpreter. -O1: instrumented code at -O3
  # takes twice as long to build (307 s against 183 s on 2 cores), and
  # TSan's own checks dominate its speed.
  tsan)
    options=(--disable-gil --with-thread-sanitizer --without-ensurepip OPT=-O1)
    unused+=" _ssl _hashlib _sqlite3 _lzma _bz2 _zstd" ;;
  *) usage ;;
esac
for module in $unused; do options+=("py_cv_module_$module=n/a"); done
# What configure cannot run a test program to learn when cross-compiling,
# answered as on aarch64 Linux. Its defaults would leave out time.tzset,
# break multiprocessing's semaphores, and switch str's hash to FNV
# (ac_cv_aligned_required).
cross_answers=(ac_cv_file__dev_ptmx=yes ac_cv_file__dev_ptc=no ac_cv_buggy_getaddrinfo=no
  ac_cv_aligned_required=no ac_cv_computed_gotos=yes ac_cv_wchar_t_signed=no
  ac_cv_working_tzset=yes ac_cv_broken_sem_getvalue=no ac_cv_pthread_is_default=yes
  ac_cv_pthread_system_supported=yes ac_cv_have_chflags=no ac_cv_have_lchflags=no
  ac_cv_ffi_complex_double_supported=yes)
case $variant in
  ft-aarch64) options+=(--host=aarch64-linux-gnu --build=x86_64-linux-gnu "${cross_answers[@]}") ;;
  # zig's clang offers what bookworm's musl 1.2.3 lacks (preadv2, pwritev2,
  # statx): an interpreter that linked them would not load on it.
  musl-aarch64) options+=(--host=aarch64-linux-musl --build=x86_64-linux-gnu "${cross_answers[@]}"
    ac_cv_func_preadv2=no ac_cv_func_pwritev2=no ac_cv_func_statx=no) ;;
esac

here=$(cd "$(dirname "$0")/.." && pwd -P)
tarballs=${CPYTHON_TARBALLS:-$here/../shared/cpython}
case ${CPYTHON_TARBALL:-} in
  */Python-"$version".*|Python-"$version".*) tarball=$CPYTHON_TARBALL ;;
  # No match is no error here: the cached builds below are the fallback.
  *) tarball=$( (ls "$tarballs"/Python-"$version".*.tar.xz 2>/dev/null || true) | sort -V | tail -n 1) ;;
esac
tarball=${tarball:-$tarballs/Python-$version.tar.xz}
cache=${MIVRA_CPYTHON_CACHE:-/var/cache/mivra/cpython}
# Raised whenever the build below changes.
layout=3
# The marker holds this, so that a build can be matched without its tarball.
recipe="layout $layout: ${options[*]}"

find_python() { find "$1/bin" -maxdepth 1 -name "$python_name" -type f; }

# A complete build of this recipe whose interpreter is there: for
# ft-aarch64, the root it runs on too.
usable() {
  [ "$(cat "$1/.complete")" = "$recipe" ] && [ -n "$(find_python "$1")" ] || return 1
  case $variant in *-aarch64) [ -d "$(cat "$1/.arm64-root" 2>/dev/null)" ] ;; esac
}

musl_sources=${MIVRA_MUSL_SOURCES:-$here/../shared/musl}
sources=$tarball
case $variant in
  musl*) compgen -G "$musl_sources/zlib_*.orig.tar.bz2" >/dev/null \
    && compgen -G "$musl_sources/libffi_*.orig.tar.gz" >/dev/null || sources="zlib and libffi in $musl_sources" ;;
esac
if [ ! -f "$sources" ]; then
  newest=
  for marker in $(ls -t "$cache"/"$variant"-*/.complete 2>/dev/null); do
    if usable "$(dirname "$marker")"; then
      newest=$(dirname "$marker"); break
    fi
  done
  [ -n "$newest" ] || {
    echo "$0: no sources ($sources; set CPYTHON_TARBALLS or MIVRA_MUSL_SOURCES), and no $variant $version build in $cache" >&2
    exit 3
  }
  echo "cpython: no sources ($sources); using the cached build $newest" >&2
  find_python "$newest"
  exit 0
fi

# What the aarch64 build links against and runs on, so part of its name.
arm64_root= toolchain=
case $variant in
  ft-aarch64) arm64_root=$("$here/tools/arm64-root.sh" trixie) ;;
  musl) toolchain=$("$here/tools/toolchain.sh" x86_64-linux-musl) ;;
  musl-aarch64)
    arm64_root=$("$here/tools/arm64-root.sh" musl)
    toolchain=$("$here/tools/toolchain.sh" aarch64-linux-musl) ;;
esac
tag=$( { sha256sum <"$tarball"; echo "$recipe"; [ -z "$arm64_root" ] || echo "$arm64_root"
  [ -z "$toolchain" ] || echo "$toolchain"; } | sha256sum | cut -c1-12)
prefix=$cache/$variant-$tag

# Global: the EXIT trap that removes it runs after build() has returned.
src=
# step NAME CMD...: runs CMD in the source tree, its output kept in NAME.log
# and shown only when it fails; says how long it took.
step() {
  local name=$1 start=$SECONDS
  shift
  (cd "$src" && "$@") >"$src/$name.log" 2>&1 || { tail -n 40 "$src/$name.log" >&2; exit 1; }
  echo "cpython: $variant: $name took $((SECONDS - start)) s" >&2
}

# configure's arguments for the aarch64 build: the compiler of
# tools/toolchain.sh, against the root, so that the interpreter links against
# the glibc that it runs on.
cross_configure() {
  local build_python=$1 lib=$arm64_root/usr/lib/aarch64-linux-gnu
  configure+=(--with-build-python="$build_python"
    "CC=$("$here/tools/toolchain.sh" aarch64-linux-gnu "$arm64_root")/cc"
    PKG_CONFIG=pkg-config "PKG_CONFIG_LIBDIR=$lib/pkgconfig:$arm64_root/usr/share/pkgconfig"
    "PKG_CONFIG_SYSROOT_DIR=$arm64_root")
}

# PATH-qemu, the host program that runs the aarch64 interpreter PATH.
write_runner() {
  local python=$1 libc=glibc
  [ "$variant" != musl-aarch64 ] || libc=musl
  "$here/tools/guest.sh" "$libc" "$arm64_root" "$python" "$python-qemu"
  echo "$arm64_root" >"$prefix/.arm64-root"
}

# deps: zlib and libffi, static and position-independent, into
# $src/deps, built by the musl compiler that builds the interpreter.
deps() {
  local deps=$src/deps host=(--host="$(cat "$toolchain/target")")
  mkdir -p "$deps/zlib" "$deps/libffi"
  tar -xjf "$musl_sources"/zlib_*.orig.tar.bz2 -C "$deps/zlib" --strip-components=1
  tar -xzf "$musl_sources"/libffi_*.orig.tar.gz -C "$deps/libffi" --strip-components=1
  step zlib env CC="$toolchain/cc" CFLAGS="-O2 -fPIC" sh -c \
    "cd deps/zlib && ./configure --static --prefix=$deps && make -j$(nproc) install"
  # Its static trampolines call a function that this release declares only
  # for the other road, which clang refuses.
  step libffi env CC="$toolchain/cc" CFLAGS="-O2 -fPIC" sh -c \
    "cd deps/libffi && ./configure ${host[*]} --build=x86_64-linux-gnu --prefix=$deps --disable-shared --with-pic --disable-docs --disable-multi-os-directory --disable-exec-static-tramp && make -j$(nproc) install"
  configure+=("CC=$toolchain/cc" "CPPFLAGS=-I$deps/include" "LDFLAGS=-L$deps/lib"
    "ZLIB_CFLAGS=-I$deps/include" "ZLIB_LIBS=-L$deps/lib -lz"
    "LIBFFI_CFLAGS=-I$deps/include" "LIBFFI_LIBS=-L$deps/lib -lffi" PKG_CONFIG=false)
  # zig's <stdarg.h> hides musl from configure's triplet check, which
  # stdio.h included first shows it again.
  [ "$variant" != musl-aarch64 ] || configure+=("CPP=$toolchain/cc -E -include stdio.h")
}

build() {
  local start=$SECONDS configure=(./configure --prefix="$prefix" "${options[@]}") build_python=
  if [ "$variant" = ft-aarch64 ]; then
    "$here/tools/ensure-debs.sh" gcc-aarch64-linux-gnu pkg-config qemu-user-static xz-utils
    build_python=$("$here/tools/cpython.sh" ft "$version")
    # Built or waited for: a prefetch log tells the two apart by this.
    echo "cpython: $variant: its build Python took $((SECONDS - start)) s" >&2
    cross_configure "$build_python"
  elif [ "$variant" = musl-aarch64 ]; then
    "$here/tools/ensure-debs.sh" qemu-user-static xz-utils bzip2
    build_python=$("$here/tools/cpython.sh" musl "$version$abiflag")
    echo "cpython: $variant: its build Python took $((SECONDS - start)) s" >&2
    configure+=(--with-build-python="$build_python")
  elif [ "$variant" = musl ]; then
    "$here/tools/ensure-debs.sh" build-essential xz-utils bzip2
  else
    "$here/tools/ensure-debs.sh" build-essential pkg-config libssl-dev libffi-dev zlib1g-dev \
      libbz2-dev liblzma-dev libsqlite3-dev libreadline-dev uuid-dev libgdbm-dev \
      libgdbm-compat-dev libncurses-dev libzstd-dev xz-utils
  fi
  # Under the lock, any other source tree of this build was left by a run
  # that was killed.
  rm -rf --one-file-system "$prefix" "$cache/.src-$variant-$tag".*
  src=$(mktemp -d "$cache/.src-$variant-$tag.XXXXXX")
  trap 'rm -rf --one-file-system "$src"' EXIT
  echo "cpython: building $variant into $prefix" >&2
  tar -xJf "$tarball" -C "$src" --strip-components=1
  [ -z "$toolchain" ] || deps
  step configure "${configure[@]}"
  step make make -j"$(nproc)"
  # make install compiles the whole library, its tests included, three times
  # over (one per optimisation level), with the new interpreter: many minutes
  # under TSan. Once, without CPython's own tests, is all that is run here,
  # and it is needed: where PYTHONDONTWRITEBYTECODE is set, a module without
  # bytecode is compiled again by every process that imports it. Under TSan
  # even once takes minutes: the TSan part has the free-threaded build of the
  # same version write the TSan build's. The aarch64 build's is written by
  # its build Python, of the same version and so of the same magic number,
  # in seconds where emulated it would take minutes.
  step install make install PYTHON_FOR_BUILD=true
  [ "$variant" = tsan ] || step bytecode "${build_python:-$(find_python "$prefix")}" \
    -m compileall -q -j0 -x '/test/|bad_coding|badsyntax|site-packages' "$prefix/lib"
  case $variant in
    *-aarch64)
      write_runner "$(find_python "$prefix")"
      # Through the runner, as the parts run it: the GIL as built, and a
      # process started as sys.executable is the guest again.
      step check "$(find_python "$prefix")-qemu" -c 'import subprocess, sys, sysconfig
assert sys._is_gil_enabled() == (not sysconfig.get_config_var("Py_GIL_DISABLED"))
subprocess.run([sys.executable, "-c", "import ctypes, platform; assert platform.machine() == \"aarch64\""], check=True)' ;;
    musl) step check "$(find_python "$prefix")" -c 'import ctypes, zlib, sys, sysconfig
assert sysconfig.get_config_var("HOST_GNU_TYPE").endswith("linux-musl")' ;;
  esac
  # Kept with the install: the TSan run needs CPython's own suppressions.
  cp -r "$src/Tools/tsan" "$prefix/tsan-suppressions"
  echo "$recipe" >"$prefix/.marker.tmp"
  mv "$prefix/.marker.tmp" "$prefix/.complete"
  echo "cpython: $variant ready after $((SECONDS - start)) s" >&2
}

# One builder at a time per prefix; the others wait and then reuse its work.
mkdir -p "$cache"
exec 9>"$cache/.$variant-$tag.lock"
flock 9
[ -f "$prefix/.complete" ] || build
find_python "$prefix"
