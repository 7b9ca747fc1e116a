#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Renders the man page with man (and lints it with mandoc where mandoc is
# installed); any warning fails the check.
set -u
page=$1
status=0
if command -v man >/dev/null 2>&1; then
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || { echo "man: $warnings"; status=1; }
else
  echo "man is not installed: rendering not checked"
fi
if command -v mandoc >/dev/null 2>&1; then
  mandoc -Tlint "$page" || status=1
else
  echo "mandoc is not installed: lint not checked"
fi
exit $status
