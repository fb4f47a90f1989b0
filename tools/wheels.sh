#!/usr/bin/env bash
# Reads the table of wheels, tools/wheels.txt:
#   tools/wheels.sh rows [PLATFORM_GLOB]
#       its rows (of the platforms PLATFORM_GLOB matches), without comments
#   tools/wheels.sh get PLATFORM_GLOB INTERPRETER FIELD
#       FIELD of the one wheel of that platform that INTERPRETER takes
#   tools/wheels.sh field TAG PLATFORM FIELD
#       FIELD of that wheel
# FIELD is a column's name: tag, platform, builder, toolchain, takes,
# refuses, suffix, entry.
set -euo pipefail
table=$(cd "$(dirname "$0")" && pwd -P)/wheels.txt
columns=(tag platform builder toolchain takes refuses suffix entry)

column() {
  local i
  for i in "${!columns[@]}"; do [ "${columns[$i]}" != "$1" ] || { echo $((i + 1)); return; }; done
  echo "$0: no column $1" >&2; exit 2
}

rows() {
  local glob=${1:-*} tag platform rest
  while read -r tag platform rest; do
    # shellcheck disable=SC2053
    [[ -z $tag || $tag == \#* || $platform != $glob ]] || echo "$tag $platform $rest"
  done <"$table"
}

case ${1:-} in
  rows) rows "${2:-*}" ;;
  get)
    [ $# -eq 4 ] || exit 2
    n=$(column takes) f=$(column "$4")
    found=$(rows "$2" | awk -v n="$n" -v f="$f" -v want="$3" \
      '{ split($n, takes, ","); for (i in takes) if (takes[i] == want) print $f }')
    [ "$(wc -l <<<"$found")" -eq 1 ] && [ -n "$found" ] \
      || { echo "$0: no one wheel of $2 for $3" >&2; exit 1; }
    echo "$found" ;;
  field)
    [ $# -eq 4 ] || exit 2
    f=$(column "$4")
    found=$(rows "$3" | awk -v f="$f" -v tag="$2" '$1 == tag { print $f }')
    [ -n "$found" ] || { echo "$0: no wheel $2 for $3" >&2; exit 1; }
    echo "$found" ;;
  *) sed -n '2,/^set /p' "$0" | sed '$d' >&2; exit 2 ;;
esac
