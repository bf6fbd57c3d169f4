#!/usr/bin/env bash
# Runs the libFuzzer targets of fuzz/ for a given time each:
#   scripts/fuzz.sh TARGET|all SECONDS      (targets: cgi settings numbers dates history_answer
#                                            tax_stub_answer fastcgi_records handoff handover)
# Builds them first with clang and the sanitizers in build-asan (the sanitizer build of
# scripts/test.sh). Each target starts from its committed seeds in fuzz/corpus/TARGET/ and keeps
# the inputs it finds in build-asan/fuzz/corpus/TARGET/, never among the seeds. A crash, a
# sanitizer report or a broken property stops the target, leaves the input in
# build-asan/fuzz/artifacts/ and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."

targets=(cgi settings numbers dates history_answer tax_stub_answer fastcgi_records handoff handover)
if [ $# -ne 2 ] || ! [[ "$2" =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz.sh TARGET|all SECONDS (targets: ${targets[*]})" >&2
  exit 2
fi
if [ "$1" != all ]; then
  [[ " ${targets[*]} " == *" $1 "* ]] || { echo "fuzz.sh: no target $1" >&2; exit 2; }
  targets=("$1")
fi
seconds=$2

build=build-asan
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDOSSIERXML_SANITIZE=ON -DDOSSIERXML_FUZZ=ON >/dev/null
cmake --build "$build" -j2 --target "${targets[@]/#/fuzz_}" >/dev/null

mkdir -p "$build/fuzz/artifacts"
status=0
for t in "${targets[@]}"; do
  work="$build/fuzz/corpus/$t"
  mkdir -p "$work"
  # Outside answers may be as large as a few kilobytes of XML to say something interesting.
  max_len=4096
  case "$t" in history_answer|tax_stub_answer) max_len=16384 ;; esac
  log="$build/fuzz/$t.log"
  if "$build/fuzz/fuzz_$t" "$work" "fuzz/corpus/$t" -max_total_time="$seconds" \
      -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/fuzz/artifacts/$t-" >"$log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
    echo "fuzz $t: ${runs:-?} runs in ${seconds}s, no finding"
  else
    echo "fuzz $t: FAILED (log: $log)" >&2
    grep -E 'ERROR|property broken|runtime error|Test unit written' "$log" | head -20 >&2 || true
    status=1
  fi
done
exit $status
