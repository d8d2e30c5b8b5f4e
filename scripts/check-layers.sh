#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The layers of the tree, checked from the includes. Every folder has a
# floor; a file may include files of its own folder and of folders on lower
# floors, never of a folder on its floor or above (peers stay apart). Only
# the operating-system layer (kernel/os/) includes platform headers. Prints
# every include that breaks a rule and fails when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

# Floors, lowest first; folders on one line are peers. A file belongs to the
# longest folder that holds it.
floors=(
  "kernel/lang"
  "kernel/os"
  "kernel/config"
  "wire"
  "store text"
  "index"
  "index/ids index/text"
  "index/routing"
  "common"
  "journal collector"
  "intake"
  "indexing reporting metrics"
  "search"
  "driver"
  "tools"
  "tests bench"
)
declare -A floor
for i in "${!floors[@]}"; do
  for folder in ${floors[$i]}; do floor[$folder]=$i; done
done

# The folder of a path: the longest prefix that has a floor.
folder_of() {
  local path="$1" dir
  dir="$(dirname "$path")"
  while [ "$dir" != "." ] && [ -z "${floor[$dir]+set}" ]; do dir="$(dirname "$dir")"; done
  echo "$dir"
}

bad=0
while IFS= read -r hit; do
  file="${hit%%:*}"
  rest="${hit#*:}"
  line="${rest%%:*}"
  target="$(sed -E 's/^[^"]*"([^"]+)".*/\1/' <<<"${rest#*:}")"
  from="$(folder_of "$file")"
  to="$(folder_of "$target")"
  if [ "$from" = "." ]; then
    echo "check-layers: $file is in no layer; give its folder a floor in scripts/check-layers.sh" >&2
    bad=1
    continue
  fi
  if [ "$to" = "." ]; then
    echo "check-layers: $file:$line includes $target, which is in no layer" >&2
    bad=1
    continue
  fi
  [ "$from" = "$to" ] && continue
  if [ "${floor[$to]}" -ge "${floor[$from]}" ]; then
    echo "check-layers: $file:$line ($from) includes $target ($to), a folder on its floor or above" >&2
    bad=1
  fi
done < <(git grep --untracked -nE '^\s*#\s*include\s*"' -- '*.h' '*.cpp' ':!tests/fuzz/' | grep -v '"\.\./')

pattern='^\s*#\s*include\s*<(unistd|fcntl|poll|dirent|pthread|semaphore|signal|netdb|limits|sched|syslog|systemd/[a-z-]+|(sys|netinet|arpa|linux)/[a-z_/]+)\.h>|^\s*#\s*include\s*<csignal>'
if git grep --untracked -nE "$pattern" -- '*.h' '*.cpp' ':!kernel/os/' ':!tests/' ':!bench/'; then
  echo "check-layers: the files above include platform headers outside kernel/os/" >&2
  bad=1
fi
if [ "$bad" -ne 0 ]; then
  exit 1
fi
echo "check-layers: every include goes down a floor; only kernel/os/ includes platform headers"
