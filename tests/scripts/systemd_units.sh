#!/usr/bin/env bash
# Checks the shipped systemd units with systemd-analyze verify, the program path filled in with
# the built one, and the service's sandbox with systemd-analyze security: its exposure must stay
# at 2.0 or below (of 10). Exits 77 (skipped) where systemd-analyze is not available.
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
# The exposure is shown out of 10; --threshold counts out of 100 (20 = 2.0).
security=$(cd "$work" && systemd-analyze security --offline=true --threshold=20 --no-pager \
             ./dossierxml-fastcgi.service 2>&1) || { echo "$security"; echo "exposure above 2.0"; exit 1; }
echo "$security" | grep -E '^[^✓]' | grep -v '^ *NAME'
level=$(echo "$security" | sed -n 's/.*Overall exposure level for dossierxml-fastcgi.service: \([0-9.]*\).*/\1/p')
awk -v level="$level" 'BEGIN { exit !(level != "" && level <= 2.0) }' ||
  { echo "exposure ${level:-unknown} above 2.0"; exit 1; }
echo "service exposure $level of 10"
