#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The checks that read the tree without building it: only the OS layer
# includes platform headers, and every C++ file is formatted as
# .clang-format says (Debian's clang-format). With --fix, formats instead.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh" lint
cd "$root"
"$root/scripts/check-layers.sh"
mapfile -t files < <(git ls-files --cached --others --exclude-standard '*.h' '*.cpp')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
if ! clang-format --dry-run --Werror "${files[@]}"; then
  echo "lint: the files above are not formatted; scripts/lint.sh --fix formats them" >&2
  exit 1
fi
echo "lint: ${#files[@]} files formatted"
