#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds the fuzzers with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for the given seconds (default
# 60): the connection's from the seed corpus in tests/fuzz/corpus, the
# HTML-to-text step's from tests/fuzz/html, the PDF path's (a child process
# per input) from tests/fuzz/pdf.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
"$root/scripts/deps.sh" fuzz
dir="$root/build/fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQEL_FUZZ=ON -DQEL_SANITIZER="address,undefined" -DQEL_TESTS=OFF -DQEL_BENCH=OFF >/dev/null
cmake --build "$dir" --target qel_connection_fuzzer qel_html_fuzzer qel_pdf_fuzzer
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp "$root/tests/fuzz/corpus/"* "$work/"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
"$dir/bin/qel_connection_fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=20 \
  -print_final_stats=1 "$work"
html="$(mktemp -d)"
trap 'rm -rf "$work" "$html"' EXIT
cp "$root/tests/fuzz/html/"* "$html/"
"$dir/bin/qel_html_fuzzer" -max_total_time="$seconds" -max_len=65536 -timeout=20 \
  -print_final_stats=1 "$html"
pdf="$(mktemp -d)"
trap 'rm -rf "$work" "$html" "$pdf"' EXIT
cp "$root/tests/fuzz/pdf/"* "$pdf/"
"$dir/bin/qel_pdf_fuzzer" -max_total_time="$seconds" -max_len=16384 -timeout=20 \
  -print_final_stats=1 "$pdf"
