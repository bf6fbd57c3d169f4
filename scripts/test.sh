#!/usr/bin/env bash
# Builds dossierxml and runs every test: unit tests, the end-to-end suites on each database
# engine, and the requests through real web servers. Then, in build-asan, the same code built
# with clang, AddressSanitizer and UndefinedBehaviorSanitizer: the unit and SQLite end-to-end
# suites, and a short run of each fuzz target (scripts/fuzz.sh), so that a target that no longer
# builds or fails at once fails the test command.
# Arguments go to ctest for the main build and skip the sanitizer build (for running a subset).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh test
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
(cd build && ctest --output-on-failure -j"$(nproc)" "$@")
[ $# -eq 0 ] || exit 0

CC=clang CXX=clang++ cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDOSSIERXML_SANITIZE=ON -DDOSSIERXML_FUZZ=ON >/dev/null
cmake --build build-asan -j"$(nproc)" --target dossierxml_cgi unit_tests e2e_tests
(cd build-asan && ctest --output-on-failure -j"$(nproc)" -R '^e2e_sqlite$|\.')
bash scripts/fuzz.sh all 5
