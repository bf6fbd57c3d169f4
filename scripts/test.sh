#!/usr/bin/env bash
# Builds dossierxml and runs every test: unit tests, the end-to-end suites on each database
# engine, and the requests through real web servers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
cd build
ctest --output-on-failure -j"$(nproc)" "$@"
