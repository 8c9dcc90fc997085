#!/usr/bin/env bash
# Installs the Debian packages of the given lists that are not installed yet. Without arguments:
# every deps/*.apt except deps/cross.apt and deps/bench.apt, which only `make cross-core` and the
# benchmarks name.
# Quick when nothing is missing: one dpkg-query call for the whole list.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -gt 0 ]; then
  lists=("$@")
else
  lists=()
  for list in deps/*.apt; do
    [ "$list" = deps/cross.apt ] || [ "$list" = deps/bench.apt ] || lists+=("$list")
  done
fi
mapfile -t wanted < <(cat "${lists[@]}" | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
[ ${#wanted[@]} -gt 0 ] || exit 0
missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing Debian packages: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y --no-install-recommends "${missing[@]}"
