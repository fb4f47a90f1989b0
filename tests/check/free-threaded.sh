#!/usr/bin/env bash
# The package is built and checked only for the interpreter with the global
# lock. This says whether a free-threaded 3.13 has become available, so the
# gap is seen rather than assumed.
set -uo pipefail
found=()
candidate=$(apt-cache policy python3.13-nogil 2>/dev/null | sed -n 's/^ *Candidate: *//p')
[ -n "$candidate" ] && [ "$candidate" != "(none)" ] && found+=("Debian python3.13-nogil $candidate")
for exe in "$(command -v python3.13t 2>/dev/null)" "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.13*t/bin/python3.13t; do
  [ -x "$exe" ] && found+=("$exe")
done
if [ ${#found[@]} -eq 0 ]; then
  echo "not run: no free-threaded CPython 3.13 is installed or offered by this machine's package sources"
else
  echo "not run: free-threaded CPython 3.13 available (${found[*]}), but this check does not build for it yet"
fi
