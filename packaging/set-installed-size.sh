#!/bin/bash
# Rewrites the Installed-Size field of a .deb the way dpkg-gencontrol counts it: every regular
# file and symbolic link by its own size rounded up to whole KiB, every other entry (folders)
# as 1 KiB. CPack follows the /usr/bin link and counts the Host a second time, which overstates
# the size by the Host's whole binary.
# Usage: set-installed-size.sh PACKAGE.deb
set -euo pipefail

deb=${1:?usage: set-installed-size.sh PACKAGE.deb}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

dpkg-deb -R "$deb" "$work/pkg"
size=$(cd "$work/pkg" && find . -path ./DEBIAN -prune -o -printf '%y %s\n' |
  awk '$1 == "f" || $1 == "l" { kib += int(($2 + 1023) / 1024); next } { kib += 1 } END { print kib + 0 }')
sed -i "s/^Installed-Size: .*/Installed-Size: $size/" "$work/pkg/DEBIAN/control"
grep -q "^Installed-Size: $size\$" "$work/pkg/DEBIAN/control"

dpkg-deb --root-owner-group -Zxz -b "$work/pkg" "$work/repacked.deb" >/dev/null
mv "$work/repacked.deb" "$deb"
echo "Installed-Size: $size KiB"
