#!/usr/bin/env bash
# Two demos of scripts/run.sh side by side on two ports: each has its own run folder and its own
# stand-in ports, a third on a busy port is refused, and stopping one leaves the other serving.
# The second serves through the persistent mode (MODE=fastcgi) and must answer the same bytes.
#   run_isolation.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/free_port.sh"
build=$(cd "$1" && pwd)
runs=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$runs"; }
trap cleanup EXIT

start_demo() {  # start_demo PORT [MODE]: runs a demo in the background, its pid in $demo_pid
  MODE=${2:-cgi} PORT=$1 BUILD_DIR=$build RUN_ROOT=$runs bash "$here/../../scripts/run.sh" >"$runs/demo-$1.log" 2>&1 &
  demo_pid=$!
  pids+=("$demo_pid")
}
answer() { curl -s --max-time 20 "http://127.0.0.1:$1$2" | tr -d '\r'; }
wait_serving() {
  for _ in $(seq 600); do
    answer "$1" '/listar?DESDE=2147483647' | grep -q '^</Root>$' && return 0
    sleep 0.1
  done
  echo "FAIL  demo on port $1 never served"; cat "$runs/demo-$1.log"; exit 1
}
# The document of 1001 carries what both stand-ins answer: the clearance date and the taxes.
expect_full_document() {
  local body; body=$(answer "$1" '/Datos?CODIGO=1001')
  grep -q '^<Cumplido>20190320</Cumplido>$' <<<"$body" && grep -q '^<Impuesto Num="1">$' <<<"$body" ||
    { echo "FAIL  demo on port $1: $2"; echo "$body" | head -20; exit 1; }
  echo "ok    demo on port $1: $2"
}

port1=$(free_port); port2=$(free_port)
while [ "$port2" = "$port1" ]; do port2=$(free_port); done
start_demo "$port1"; first=$demo_pid
start_demo "$port2" fastcgi; second=$demo_pid
wait_serving "$port1"; wait_serving "$port2"
expect_full_document "$port1" "serves beside the other"
expect_full_document "$port2" "serves beside the other"

for target in '/listar?DESDE=0' '/Datos?CODIGO=1001' '/Datos?CODIGO=1002'; do
  if [ "$(answer "$port1" "$target" | od -c)" != "$(answer "$port2" "$target" | od -c)" ]; then
    echo "FAIL  the FastCGI demo answers $target otherwise than the CGI one"; exit 1
  fi
done
echo "ok    the demo served through FastCGI answers as through CGI"

# The FastCGI demo is one pool that lighttpd keeps, with its status page, and takes the reload its
# printed examples show (copied from them, the run folder's path filled in).
status=$(answer "$port2" /status)
grep -q '^workers: 4 total, ' <<<"$status" && grep -q '^generation: 1$' <<<"$status" ||
  { echo "FAIL  the FastCGI demo's /status: $status"; exit 1; }
reload=$(sed -n 's/^  \(pkill -HUP .*\)  *# reload the settings$/\1/p' "$runs/demo-$port2.log")
[ -n "$reload" ] || { echo "FAIL  the FastCGI demo prints no reload example"; cat "$runs/demo-$port2.log"; exit 1; }
eval "$reload"
for _ in $(seq 100); do answer "$port2" /status | grep -q '^generation: 2$' && break; sleep 0.1; done
answer "$port2" /status | grep -q '^generation: 2$' ||
  { echo "FAIL  the FastCGI demo's reload example: $reload"; answer "$port2" /status; exit 1; }
grep -q "settings reloaded" "$runs/demo-$port2.log" ||
  { echo "FAIL  no reload line on the FastCGI demo's standard error"; exit 1; }
expect_full_document "$port2" "one pool with its status page, reloaded as its examples show"

services() { grep -E '^(HistoryUrl|TaxStubUrl)=' "$runs/$1/settings/dossierxml.ini" | sort; }
if [ -n "$(comm -12 <(services "$port1") <(services "$port2"))" ]; then
  echo "FAIL  the two demos share stand-in ports"; services "$port1"; services "$port2"; exit 1
fi
echo "ok    each demo has its own run folder and stand-in ports"

if PORT=$port1 BUILD_DIR=$build RUN_ROOT=$runs bash "$here/../../scripts/run.sh" >"$runs/third.log" 2>&1; then
  echo "FAIL  a third demo on a busy port started"; exit 1
fi
grep -q 'already serves on port' "$runs/third.log" || { cat "$runs/third.log"; exit 1; }
expect_full_document "$port1" "keeps serving when another demo asks for its port"

kill "$first"; wait "$first" 2>/dev/null || true
if answer "$port1" '/listar?DESDE=0' | grep -q Root; then echo "FAIL  the stopped demo still answers"; exit 1; fi
expect_full_document "$port2" "keeps serving when the other stops"
echo "run isolation: all passed"
