#!/usr/bin/env bash
# Whether PYTHON's pip takes WHEEL, as a user's would: if it does, the wheel
# goes into a fresh venv and the self-test runs from a directory of its own;
# if the wheel's tags do not admit PYTHON, pip must refuse it.
#   tests/check/wheel-selftest.sh admitted|refused PYTHON WHEEL DIR
set -euo pipefail
expect=$1 python=$2 wheel=$(realpath "$3") dir=$4
rm -rf "$dir"
mkdir -p "$dir/run"
dir=$(realpath "$dir")
"$python" -m venv "$dir/venv"
vpy=$dir/venv/bin/python
status=0
out=$("$vpy" -m pip install -q --no-deps --no-index "$wheel" 2>&1) || status=$?
version=$("$vpy" -c 'import sys, sysconfig; print(sys.version.split()[0] + ("t" if sysconfig.get_config_var("Py_GIL_DISABLED") else ""))')
case $expect-$status in
  admitted-0)
    cd "$dir/run"
    "$vpy" -m mivra.selftest | tail -n 1
    echo "Python $version: $(basename "$wheel") installed, self-test passed" ;;
  refused-0) echo "Python $version took $(basename "$wheel"), which its tags do not admit" >&2; exit 1 ;;
  refused-*)
    grep -q "is not a supported wheel on this platform" <<<"$out" \
      || { echo "$out" >&2; exit 1; }
    echo "Python $version: $(basename "$wheel") refused, as its tags say" ;;
  *) echo "$out" >&2; exit 1 ;;
esac
