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
# The folders of the service: the FastCGI protocol knows only util/; the host knows neither the
# entry that answers nor the pool that hooks into it; the pool and the self-check are siblings.
expect_fault fastcgi/fastcgi_connection.cpp config/diagnostics.hpp      # the protocol, up
expect_fault fastcgi/fastcgi_records.cpp fastcgi_host/worker_loop.hpp   # the protocol, up one
expect_fault fastcgi_host/worker_loop.cpp service/answer.hpp            # the host, to the entry
expect_fault fastcgi_host/connection_hub.cpp pool/pool_worker.hpp       # the host, to the pool
expect_fault pool/pool_worker.cpp service/run_fastcgi.hpp               # the pool, to the entry
expect_fault pool/pool_supervisor.cpp self_check/self_check.hpp         # across at a sibling
expect_fault self_check/self_check.cpp pool/pool_worker.hpp           # across, the other way
python3 "$work/layering.py" "$src"
echo "the unchanged sources pass"
