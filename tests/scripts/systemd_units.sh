#!/usr/bin/env bash
# Checks the shipped systemd units with systemd-analyze verify, the program path filled in with
# the built one. Exits 77 (skipped) where systemd-analyze is not available.
set -euo pipefail
units=$1
program=$2
command -v systemd-analyze >/dev/null || { echo "systemd-analyze not available"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for unit in "$units"/*.service "$units"/*.socket; do
  sed "s|@PROGRAM@|$program|g" "$unit" > "$work/$(basename "$unit")"
done
# The output must be empty: systemd-analyze reports problems without always failing.
out=$(cd "$work" && systemd-analyze verify ./*.socket ./*.service 2>&1) || { echo "$out"; exit 1; }
[ -z "$out" ] || { echo "$out"; exit 1; }
echo "units verified"
