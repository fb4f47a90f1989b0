#!/usr/bin/env bash
# Installs the named Debian packages when any is missing: as root with
# apt-get, otherwise by printing the one command to run.
set -euo pipefail
find_missing() {
  missing=()
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
}
find_missing "$@"
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "missing Debian packages; run: sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# Installs beside this one (tools/prefetch.sh) wait here: apt's lock on its
# package lists fails at once instead of waiting, and DPkg::Lock::Timeout
# covers only dpkg's lock. The install we waited for may have been ours.
exec 8>/var/lock/mivra-apt.lock
flock 8
find_missing "$@"
[ ${#missing[@]} -eq 0 ] && exit 0
wait_lock=(-o DPkg::Lock::Timeout=900)
apt-get "${wait_lock[@]}" update -qq
apt-get "${wait_lock[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
