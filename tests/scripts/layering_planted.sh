#!/usr/bin/env bash
# The layering check must fail, naming the file and line, when an include points up a layer or
# across at a sibling: it is run here on a copy of the sources with such includes planted.
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$src/tests/scripts/layering.py" "$work/"

expect_fault() {  # FILE INCLUDE: plant the include as the file's line 2 and expect it named
    local file=$1 include=$2
    rm -rf "$work/tree" && mkdir "$work/tree"
    for dir in service self_check pool fastcgi_host fastcgi dossier outbound db config util; do cp -r "$src/$dir" "$work/tree/"; done
    sed -i "1a #include \"$include\"" "$work/tree/$file"
    if out=$(python3 "$work/layering.py" "$work/tree"); then
        echo "not caught: $file including $include"; exit 1
    fi
    grep -q "^$file:2: includes \"$include\"" <<<"$out" || { echo "fault not named: $out"; exit 1; }
    echo "caught: $out"
}

expect_fault util/strings.cpp service/answer.hpp        # up, from the bottom
expect_fault config/settings.cpp db/odbc.hpp            # up one layer
expect_fault db/odbc.cpp dossier/web_module.hpp         # up two layers
expect_fault outbound/http.cpp dossier/web_request.hpp  # across at a sibling
expect_fault dossier/listing.cpp outbound/http.hpp      # past the library's interface
expect_fault service/answer.cpp tests/support/process.hpp
python3 "$work/layering.py" "$src"
echo "the unchanged sources pass"
