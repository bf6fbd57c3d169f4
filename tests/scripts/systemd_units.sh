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
# The output must be empty: systemd-analyze reports problems without always failing. It also asks
# man(1) for the units' Documentation=man: page, which is the manual page the package ships.
mkdir -p "$work/man/man8"
cp "$(dirname "$0")/../../docs/dossierxml.cgi.8" "$work/man/man8/"
out=$(cd "$work" && MANPATH=$work/man systemd-analyze verify ./*.socket ./*.service 2>&1) ||
  { echo "$out"; exit 1; }
[ -z "$out" ] || { echo "$out"; exit 1; }
echo "units verified"
# The service's limits follow the settings' largest values, as the README's settings table (which
# the program's own table writes) gives them: systemd's stop limit is above GracefulStop's, and
# the open files cover MaxConnections with room for the rest.
readme=$(dirname "$0")/../../README.md
largest() { sed -n "s/^| \`FastCGI\` | \`$1\` | [^|]*| 1 to \([0-9]*\)[ |].*/\1/p" "$readme"; }
unit_value() { sed -n "s/^$1=//p" "$units/dossierxml-fastcgi.service"; }
graceful=$(largest GracefulStop) connections=$(largest MaxConnections) workers=$(largest Workers)
stop=$(unit_value TimeoutStopSec) files=$(unit_value LimitNOFILE)
[ -n "$graceful" ] && [ -n "$connections" ] && [ -n "$workers" ] ||
  { echo "README: no GracefulStop, MaxConnections or Workers limits"; exit 1; }
[ "${stop:-0}" -gt "$graceful" ] ||
  { echo "TimeoutStopSec=${stop:-unset} does not exceed GracefulStop's largest value $graceful"; exit 1; }
# What the main process holds at the largest settings (config/open_files.cpp): the connections,
# a handoff socket per worker of two generations and 36 of its own; twice that, for margin.
needed=$((2 * (connections + 2 * workers + 36)))
[ "${files:-0}" -ge "$needed" ] ||
  { echo "LimitNOFILE=${files:-unset} is below $needed: twice MaxConnections $connections + 2 x Workers $workers + 36"; exit 1; }
echo "TimeoutStopSec $stop > GracefulStop $graceful; LimitNOFILE $files >= $needed (twice MaxConnections $connections + 2 x Workers $workers + 36)"
# The exposure is shown out of 10; --threshold counts out of 100 (20 = 2.0).
security=$(cd "$work" && systemd-analyze security --offline=true --threshold=20 --no-pager \
             ./dossierxml-fastcgi.service 2>&1) || { echo "$security"; echo "exposure above 2.0"; exit 1; }
echo "$security" | grep -E '^[^✓]' | grep -v '^ *NAME'
level=$(echo "$security" | sed -n 's/.*Overall exposure level for dossierxml-fastcgi.service: \([0-9.]*\).*/\1/p')
awk -v level="$level" 'BEGIN { exit !(level != "" && level <= 2.0) }' ||
  { echo "exposure ${level:-unknown} above 2.0"; exit 1; }
echo "service exposure $level of 10"
