#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a staging directory (DESTDIR) and checks that the
# programs, their compressed man pages and the README land under the
# configured prefix and that the help texts name that README.
set -euo pipefail
build=$1
prefix=$2
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

DESTDIR="$stage" cmake --install "$build" >/dev/null
for f in bin/zerohop bin/zerohop-verify bin/zerohop-mend share/man/man1/zerohop.1.gz \
         share/man/man1/zerohop-verify.1.gz share/man/man1/zerohop-mend.1.gz \
         share/doc/zerohop/README.md; do
  [ -f "$stage$prefix/$f" ] || { echo "missing after install: $prefix/$f"; exit 1; }
done
want="Readme at file://$prefix/share/doc/zerohop/README.md"
for program in zerohop zerohop-verify zerohop-mend; do
  set +e
  usage=$("$stage$prefix/bin/$program")
  set -e
  # The readme address ends the second line of the help text.
  printf '%s\n' "$usage" | awk -v want="$want" '
    length($0) >= length(want) && substr($0, length($0) - length(want) + 1) == want { found = 1 }
    END { exit !found }' || { echo "$program: help text does not end a line with: $want"; printf '%s\n' "$usage"; exit 1; }
done
echo "installed under $prefix; help text names $prefix/share/doc/zerohop/README.md"
