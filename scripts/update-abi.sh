#!/usr/bin/env bash
# Rewrites the committed ABI baseline of both libraries (tests/package/abi/) after a deliberate
# change of their binary interface, such as a new public function or a new member of a public
# class; review the diff (and think of the 1.x promise in the README) before committing. It builds
# as scripts/package-check.sh does, in build-package/, whose ABI check compares with the baseline.
#
#   scripts/update-abi.sh [--build-dir=<dir>] [--jobs N]
set -euo pipefail
cd "$(dirname "$0")/.."
exec scripts/package-check.sh --update-abi "$@"
