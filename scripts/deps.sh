#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs the Debian packages that a job needs, where they are missing.
# Jobs: build (the programs), test (build, the tests and the benchmarks,
# which the tests build too, and the browser that tests the search page),
# bench (test, and the benchmarks' peers and clients: Redis, omindex,
# Sphinx, wrk), fuzz (clang and its sanitizer runtime), threads (clang and
# what the tests and benchmarks build with, for the thread-safety build),
# lint (the formatter), corpus (the real documentation that the sample run
# and the benchmarks crawl, PDFs included).
# Several jobs may be named at once.
set -euo pipefail
packages=()
# What the programs link: every job that builds needs them.
libraries=(pkg-config libsystemd-dev prometheus-cpp-dev libsqlite3-dev libxxhash-dev libxapian-dev libxml2-dev
  libcivetweb-dev nlohmann-json3-dev libkainjow-mustache-dev libzstd-dev libpoppler-cpp-dev)
for job in "${@:-build}"; do
  case "$job" in
    build) packages+=("${libraries[@]}" cmake g++ ninja-build) ;;
    test) packages+=("${libraries[@]}" cmake g++ ninja-build libgtest-dev libgmock-dev libbenchmark-dev prometheus chromium chromium-driver python3-selenium libmariadb-dev xapian-tools) ;;
    bench) packages+=("${libraries[@]}" cmake g++ ninja-build libgtest-dev libgmock-dev libbenchmark-dev prometheus redis-server redis-tools xapian-omega wrk sphinxsearch libmariadb-dev xapian-tools) ;;
    fuzz) packages+=("${libraries[@]}" cmake ninja-build clang libclang-rt-dev) ;;
    threads) packages+=("${libraries[@]}" cmake ninja-build clang libgtest-dev libgmock-dev libbenchmark-dev libmariadb-dev) ;;
    lint) packages+=(clang-format git) ;;
    corpus) packages+=(python3.11-doc libtasn1-doc shared-mime-info) ;;
    *) echo "deps.sh: unknown job $job (build, test, bench, fuzz, threads, lint or corpus)" >&2; exit 2 ;;
  esac
done
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
fi
