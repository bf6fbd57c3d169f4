#!/usr/bin/env bash
# The figures check must refuse a figure quoted without its run, naming the document and line: it
# is run here on a copy of the documents with such figures planted, one at a time, and must
# accept the copy as it is and a figure planted with its run.
#   quoted_figures_planted.sh SOURCE_DIR
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
check=$src/tests/scripts/quoted_figures.py

copy() {
  rm -rf "$work/tree" && mkdir -p "$work/tree/docs/deploy"
  cp "$src/README.md" "$src/CHANGELOG.md" "$work/tree/"
  cp "$src/docs/benchmarks.md" "$src/docs/dossierxml.cgi.8" "$work/tree/docs/"
  cp "$src"/docs/deploy/*.md "$work/tree/docs/deploy/"
}
plant() {  # plant FILE TEXT: TEXT as a new item (or paragraph) after the file's first heading
  case $1 in
    *.md) sed -i "0,/^## /{/^## /a\\
\\
- $2
}" "$work/tree/$1" ;;
    *.8) sed -i "0,/^\\.SH /{/^\\.SH /a\\
.PP\\
$2
}" "$work/tree/$1" ;;
  esac
}
expect_refused() {  # FILE TEXT EXPECTED: EXPECTED (a part of the failure line) must be printed
  copy; plant "$1" "$2"
  if out=$(python3 "$check" "$work/tree"); then echo "not caught in $1: $2"; exit 1; fi
  grep -qF -- "$3" <<<"$out" || { echo "not named as '$3': $out"; exit 1; }
  echo "caught: $(grep -F -- "$3" <<<"$out")"
}

copy
python3 "$check" "$work/tree" >/dev/null || { echo "the documents as they are fail the check"; exit 1; }

expect_refused CHANGELOG.md "Listings answer in 0.61x the time of the build before." \
  "CHANGELOG.md:8: quotes '0.61x' without its run"
expect_refused CHANGELOG.md "Listings cost 1.43x the floor's CPU (run on 2026-12-18 on vm)." \
  "quotes '1.43x', which no section of docs/benchmarks.md run on 2026-12-18 holds"
expect_refused CHANGELOG.md "The pool answers 5256 requests a second (run on 2027-01-01 on vm)." \
  "run on 2027-01-01 holds"
expect_refused CHANGELOG.md "The listing peaks at 10.9 MiB, where it held 328.6 MiB." \
  "quotes 'peaks at 10.9 MiB' without its run"
expect_refused docs/dossierxml.cgi.8 "A pool answers 18\\\\(mu the rate of CGI." \
  "docs/dossierxml.cgi.8:4: quotes '18×' without its run"
expect_refused docs/dossierxml.cgi.8 "A pool of four answers 5256 req/s." \
  "docs/dossierxml.cgi.8:4: quotes '5256 req/s' without its run"
expect_refused README.md "A pool answers 18 times the rate of CGI (run on 2026-12-17 on vm)." \
  "README.md:"

copy; plant CHANGELOG.md "Listings cost 0.92x their floor's CPU (run on 2026-12-18 on vm)."
python3 "$check" "$work/tree" >/dev/null || { echo "a figure with its run refused"; exit 1; }
echo "accepted: a figure with its run, held by the section recorded that day"
