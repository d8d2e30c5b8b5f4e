#!/usr/bin/env bash
# Installs the Debian packages that a job needs, where they are missing.
# Jobs: build (the programs), test (build, the tests and the benchmarks,
# which the tests build too), bench (test, Redis and omindex, the benchmarks'
# peers), fuzz (clang and its sanitizer runtime), threads (clang and what the
# tests and benchmarks build with, for the thread-safety build), lint (the
# formatter), corpus (the real documentation that the sample run and the
# benchmarks crawl).
# Several jobs may be named at once.
set -euo pipefail
packages=()
for job in "${@:-build}"; do
  case "$job" in
    build) packages+=(cmake g++ ninja-build pkg-config libsystemd-dev prometheus-cpp-dev libsqlite3-dev libxxhash-dev libxapian-dev libxml2-dev) ;;
    test) packages+=(cmake g++ ninja-build pkg-config libsystemd-dev prometheus-cpp-dev libsqlite3-dev libxxhash-dev libxapian-dev libxml2-dev libgtest-dev libgmock-dev libbenchmark-dev prometheus) ;;
    bench) packages+=(cmake g++ ninja-build pkg-config libsystemd-dev prometheus-cpp-dev libsqlite3-dev libxxhash-dev libxapian-dev libxml2-dev libgtest-dev libgmock-dev libbenchmark-dev prometheus redis-server redis-tools xapian-omega) ;;
    fuzz) packages+=(cmake ninja-build clang libclang-rt-dev pkg-config libsystemd-dev prometheus-cpp-dev libsqlite3-dev libxxhash-dev libxapian-dev libxml2-dev) ;;
    threads) packages+=(cmake ninja-build clang pkg-config libsystemd-dev prometheus-cpp-dev libsqlite3-dev libxxhash-dev libxapian-dev libxml2-dev libgtest-dev libgmock-dev libbenchmark-dev) ;;
    lint) packages+=(clang-format git) ;;
    corpus) packages+=(python3.11-doc) ;;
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
