#!/usr/bin/env bash
# mivra's headers as other projects compile them, with the strict
# warnings and the Python headers as system headers:
#   tests/check/headers.sh PYTHON BUILD_DIR
#  - mivra_weave.h and mivra_core.h as C99, C11 and C17, with and without
#    Py_LIMITED_API, with GCC and Clang, and included from C++17 to C++23;
#  - mivra_weave.hpp as C++17, C++20 and C++23, with GCC, Clang on
#    libstdc++ and Clang on libc++; below C++17, one #error naming it;
#  - both clients built by CMake against PYTHON's mivra, in a project that
#    asks for C++14: mivra::weave lifts it to C++17;
#  - worker_scratch built by PYTHON's pip with Clang and libc++, and run.
# The compiles are syntax-only, of clients that use every public name
# (tests/check/headers/), and run side by side.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)
python=$1 out=$2
"$root/tools/ensure-debs.sh" gcc g++ clang libc++-dev libc++abi-dev
include=$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
clients=$root/tests/check/headers
strict=(-fsyntax-only -Wall -Wextra -Wpedantic -Wshadow -Werror -isystem "$include" -I "$root/native")
limited=-DPy_LIMITED_API=0x030d0000
rm -rf "$out" && mkdir -p "$out/logs" && out=$(cd "$out" && pwd -P)

# The -std= word for a C++ standard: Clang 14 knows C++23 as c++2b.
cxx_std() {
  local compiler=$1 std=$2
  if [ "$std" = 23 ] && ! "$compiler" -std=c++23 -fsyntax-only -x c++ /dev/null 2>/dev/null; then
    echo -std=c++2b
  else
    echo "-std=c++$std"
  fi
}

# compile LABEL COMMAND...: in the background, its output kept for the report.
pids=() labels=()
compile() {
  local label=$1
  shift
  "$@" >"$out/logs/${#labels[@]}" 2>&1 &
  pids+=($!) labels+=("$label")
}

for cc in gcc clang; do
  for std in c99 c11 c17; do
    compile "$cc -std=$std" "$cc" -std=$std "${strict[@]}" -x c "$clients/client.c"
    compile "$cc -std=$std Py_LIMITED_API" "$cc" -std=$std $limited "${strict[@]}" -x c "$clients/client.c"
  done
done
for cxx in g++ "clang++" "clang++ -stdlib=libc++"; do
  for std in 17 20 23; do
    flag=$(cxx_std "${cxx%% *}" $std)
    # shellcheck disable=SC2086
    compile "$cxx C++$std" $cxx "$flag" "${strict[@]}" "$clients/client.cpp"
    # shellcheck disable=SC2086
    compile "$cxx C++$std, the C headers" $cxx "$flag" "${strict[@]}" -x c++ "$clients/client.c"
  done
done

failed=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "ok    ${labels[$i]}"
  else
    echo "FAIL  ${labels[$i]}"
    cat "$out/logs/$i"
    failed=1
  fi
done

# Below C++17 the header says what it needs, in one error and nothing else.
printf '#include "mivra_weave.hpp"\n' >"$out/floor.cpp"
for cxx in g++ clang++; do
  for std in 11 14; do
    if "$cxx" -std=c++$std "${strict[@]}" "$out/floor.cpp" >"$out/logs/floor" 2>&1; then
      echo "FAIL  $cxx C++$std: compiled below C++17"
      failed=1
    elif [ "$(grep -c ': error: ' "$out/logs/floor")" != 1 ] ||
         ! grep -q ': error: .*mivra_weave.hpp needs C++17 or later' "$out/logs/floor"; then
      echo "FAIL  $cxx C++$std: not one #error naming C++17"
      cat "$out/logs/floor"
      failed=1
    else
      echo "ok    $cxx C++$std stops at one #error naming C++17"
    fi
  done
done
[ $failed -eq 0 ] || exit 1

# The installed CMake package: a project at C++14 that links mivra::weave is
# lifted to the C++17 that the C++ header needs, and its C is left alone.
if cmake -S "$clients" -B "$out/cmake" -G Ninja -DPython_EXECUTABLE="$python" \
     -Dmivra_DIR="$("$python" -m mivra --cmakedir)" >"$out/logs/cmake" 2>&1 &&
   cmake --build "$out/cmake" >>"$out/logs/cmake" 2>&1; then
  echo "ok    a CMake project at C++14 linking mivra::weave builds both clients"
else
  echo "FAIL  a CMake project at C++14 linking mivra::weave"
  cat "$out/logs/cmake"
  exit 1
fi

# A whole module with Clang and libc++: nanobind's own sources too. CMake
# reads the flags from the environment at its first configure.
CC=clang CXX=clang++ CXXFLAGS=-stdlib=libc++ LDFLAGS=-stdlib=libc++ \
  "$python" -m pip install -q --no-build-isolation --no-deps --target "$out/worker_scratch" \
  "$root/examples/worker_scratch"
module=$(ls "$out"/worker_scratch/worker_scratch*.so)
# grep reads it all: with pipefail, an early exit could fail readelf instead.
readelf -d "$module" | grep 'NEEDED.*\[libc++\.so' >/dev/null || {
  echo "FAIL  $module does not link libc++" >&2
  exit 1
}
shown=$'499500 45 1\nat exit: 0'
ran=$(cd "$root/examples/worker_scratch" && PYTHONPATH=$out/worker_scratch "$python" demo.py)
if [ "$ran" != "$shown" ]; then
  printf 'FAIL  worker_scratch with Clang and libc++ printed\n%s\nnot\n%s\n' "$ran" "$shown" >&2
  exit 1
fi
echo "ok    worker_scratch built with Clang and libc++: demo.py printed what the guide shows"
