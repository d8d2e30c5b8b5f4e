#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds the indexer and the search service and starts both on the sample
# configuration etc/qel.ini, in the home folder home/ of the checkout (or
# $QEL_HOME), creating the sample index there when it is missing. Ctrl+C
# stops the indexer, then the search service.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh" build corpus
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_TESTS=OFF \
  -DQEL_BENCH=OFF >/dev/null
cmake --build "$root/build/release"
export QEL_HOME="${QEL_HOME:-$root/home}"
mkdir -p "$QEL_HOME"
[ -f "$QEL_HOME/qel.ini" ] || cp "$root/etc/qel.ini" "$QEL_HOME/qel.ini"
[ -f "$QEL_HOME/index/qelwebs/info" ] || "$root/build/release/bin/qelidx" create qelwebs >/dev/null
bin="$root/build/release/bin"
# The search service in a session of its own, so that Ctrl+C reaches the
# indexer alone; it is stopped once the indexer has ended.
setsid "$bin/qelsearch" &
search=$!
trap 'true' INT TERM
port="$(sed -n 's/^[[:space:]]*searchPort[[:space:]]*=[[:space:]]*\([0-9]*\).*/\1/p' "$QEL_HOME/qel.ini" | head -1)"
echo "Search page:           http://127.0.0.1:${port:-7380}/"
echo "In a second terminal:  export QEL_HOME=$QEL_HOME PATH=$bin:\$PATH"
echo "then feed it:          qelcollect crawl /usr/share/doc/python3.11/html --exclude '_sources/**'"
status=0
"$bin/qelindexer" "$@" || status=$?
kill -TERM "$search" 2>/dev/null || true
wait "$search" || true
exit "$status"
