#!/usr/bin/env bash
# The build's stamp (util/build_stamp.cmake): made from the same sources and configuration it is
# the same id; one byte changed in one source, or another configuration, makes another id, and a
# stamp made later carries a later time. The build's own list of stamped files names every source
# and header of the program's and the library's folders, so that no change to one of them leaves
# the stamp as it was.
#   build_stamp.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1 build_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mkdir "$work/pool"
printf 'int answer() { return 42; }\n' >"$work/pool/a.cpp"
printf '#pragma once\nint answer();\n' >"$work/pool/a.hpp"
printf 'GNU 12 RelWithDebInfo -O2\n%s\n%s\n' "$work/pool/a.cpp" "$work/pool/a.hpp" >"$work/inputs"
stamp() {
  cmake -DINPUTS="$work/inputs" -DOUTPUT="$work/stamp.cpp" -P "$source_dir/util/build_stamp.cmake"
  id=$(grep -o 'dossierxml build id [0-9a-f]*' "$work/stamp.cpp" | awk '{print $4}')
  time=$(grep -o '"[0-9]\{4\}-[0-9-]*T[0-9:]*Z"' "$work/stamp.cpp" | tr -d '"')
  [ ${#id} -eq 16 ] || fail "no id of 16 digits in: $(cat "$work/stamp.cpp")"
}

stamp
first_id=$id first_time=$time
sleep 1.1
stamp
[ "$id" = "$first_id" ] || fail "the same sources made another id: $first_id, then $id"
printf 'int answer() { return 43; }\n' >"$work/pool/a.cpp"
sleep 1.1
stamp
[ "$id" != "$first_id" ] || fail "a changed source kept the id $id"
[[ "$time" > "$first_time" ]] || fail "the rebuilt stamp's time $time is not after $first_time"
changed_id=$id
sed -i '1s/-O2/-O3/' "$work/inputs"
stamp
[ "$id" != "$changed_id" ] || fail "another configuration kept the id $id"

listed="$build_dir/generated/build_stamp_inputs.txt"
for folder in util config db outbound dossier fastcgi fastcgi_host pool self_check service; do
  for file in "$source_dir/$folder"/*.cpp "$source_dir/$folder"/*.hpp; do
    case $file in *_test.cpp) continue ;; esac
    grep -qxF "$file" "$listed" || fail "$file is not stamped: a change to it would keep the id"
  done
done

# The built program and its library carry one id.
program_id=$("$build_dir/dossierxml.cgi" --version | head -1 | grep -o 'build [0-9a-f]\{16\})' | cut -c7-22)
library_id=$(grep -ao 'dossierxml build id [0-9a-f]\{16\}' "$build_dir/libdossierxml_outbound.so" | head -1 | awk '{print $4}')
[ -n "$program_id" ] && [ "$program_id" = "$library_id" ] ||
  fail "the program is build '$program_id', its library build '$library_id'"

[ $failures -eq 0 ] && echo "build stamp: ok (ids $first_id, $changed_id, $id)"
exit $((failures > 0))
