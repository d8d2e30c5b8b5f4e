#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds the whole tree (programs, tests, benchmarks) with clang and its
# thread-safety analysis, every warning an error: a member read without the
# lock that guards it, a function called without the lock it requires, a
# lock taken twice or never let go fails the build. Builds only; runs
# nothing.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh" threads
dir="$root/build/threads"
CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DQEL_THREAD_SAFETY=ON >/dev/null
cmake --build "$dir" "$@"
