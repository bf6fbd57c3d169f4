#!/usr/bin/env bash
# The sources as the repository's .clang-format writes them: clang-format --dry-run -Werror over
# every C and C++ file of the tree (the build folders left out), naming each file and line that
# differs. A change is formatted with: clang-format -i FILE...
#   format_check.sh SOURCE_DIR
set -euo pipefail
cd "$1"
mapfile -d '' files < <(find bench config db demo dossier fastcgi fastcgi_host fuzz outbound pool \
    self_check service tests util -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \
    -o -name '*.c' \) -print0 | sort -z)
clang-format --dry-run -Werror "${files[@]}"
echo "${#files[@]} files as .clang-format writes them"
