#!/usr/bin/env bash
# Only the operating-system layer (kernel/os/) includes platform headers:
# prints every other product file that does and fails when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."
pattern='^\s*#\s*include\s*<(unistd|fcntl|poll|dirent|pthread|semaphore|signal|netdb|limits|sched|syslog|systemd/[a-z-]+|(sys|netinet|arpa|linux)/[a-z_/]+)\.h>|^\s*#\s*include\s*<csignal>'
if git grep --untracked -nE "$pattern" -- kernel common driver intake indexing reporting journal metrics tools \
    ':!kernel/os/'; then
  echo "check-layers: the files above include platform headers outside kernel/os/" >&2
  exit 1
fi
echo "check-layers: only kernel/os/ includes platform headers"
