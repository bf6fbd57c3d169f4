#!/usr/bin/env bash
# The layering check must fail, naming the file and line, when an include points up a layer or
# across at a sibling: it is run here on a copy of the sources with such includes planted. With
# BUILD, it must also name a link that points up or across where no include does: the objects
# of that build, with the outside-service library's loader moved back among the dossier's.
#   layering_planted.sh SOURCE_DIR [BUILD_DIR]
set -euo pipefail
src=$1
build=${2:-}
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
expect_fault self_check/self_check_settings.cpp pool/pool_settings.hpp  # nor the pool's settings
python3 "$work/layering.py" "$src"
echo "the unchanged sources pass"
[[ -n $build ]] || exit 0

# The loader defined in dossier/ while pool/ (which may use outbound/outbound_api.hpp but not
# dossier/) calls it: every include still points down.
mkdir "$work/build"
for target in dossierxml_util dossierxml_core dossierxml_outbound dossierxml_cgi; do
    dir=CMakeFiles/$target.dir
    mkdir -p "$work/build/$dir"
    cp "$build/$dir/link.txt" "$work/build/$dir/"
    for object in $(grep -o "$dir/[a-z0-9_]*/[a-z0-9_]*\.cpp\.o" "$build/$dir/link.txt"); do
        mkdir -p "$work/build/$(dirname "$object")"
        cp "$build/$object" "$work/build/$object"
    done
done
python3 "$work/layering.py" --objects-only "$work/build"
echo "the build's objects pass"
core=CMakeFiles/dossierxml_core.dir
mv "$work/build/$core/outbound/outbound_api.cpp.o" "$work/build/$core/dossier/outbound_loader.cpp.o"
sed -i "s|$core/outbound/outbound_api.cpp.o|$core/dossier/outbound_loader.cpp.o|" \
    "$work/build/$core/link.txt"
if out=$(python3 "$work/layering.py" --objects-only "$work/build"); then
    echo "not caught: pool/ linking to the loader in dossier/"; exit 1
fi
grep -q "^$core/pool/pool_worker.cpp.o: needs dossierxml::hook_outside_calls(.*), defined in $core/dossier/outbound_loader.cpp.o: pool/ may use only" <<<"$out" ||
    { echo "fault not named: $out"; exit 1; }
echo "caught: $out"
