#!/usr/bin/env bash
# Builds the Debian package from a build folder and installs it on a throwaway root (dpkg -x, no
# package database touched): the settings conffile, the manual page, the licence and the changelog
# must be in place, the control fields right, and the installed program must run from there.
#   package_check.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd) source=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() {  # check DESCRIPTION COMMAND...: runs COMMAND, reports ok or FAIL
  local what=$1; shift
  if "$@" >"$work/last.log" 2>&1; then echo "ok    $what"; else
    echo "FAIL  $what"; sed 's/^/      /' "$work/last.log"; failures=$((failures + 1)); fi
}

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/out/dossierxml_*.deb)
dpkg-deb -e "$deb" "$work/control"
dpkg-deb -c "$deb" >"$work/contents"
mkdir "$work/root"
dpkg -x "$deb" "$work/root"
root=$work/root

field() { dpkg-deb -f "$deb" "$1"; }
check "maintainer is the project's" test "$(field Maintainer)" = "dossierxml maintainers <maintainers@dossierxml.org>"
check "depends on unixodbc (isql)" grep -Eq '(^|, )unixodbc(,|$| )' <<<"$(field Depends)"
check "the settings file is a conffile" grep -qx /etc/dossierxml/dossierxml.ini "$work/control/conffiles"
check "the settings file is root-owned mode 0640" \
  grep -Eq '^-rw-r----- root/root .* \./etc/dossierxml/dossierxml\.ini$' "$work/contents"
check "postinst gives it the web server's group, guarded" \
  grep -q 'getent group www-data' "$work/control/postinst"
check "postinst uses a status override root www-data 0640" \
  grep -q 'dpkg-statoverride --update --add root www-data 0640' "$work/control/postinst"
check "no ldconfig trigger for the private library" \
  bash -c "! grep -qs ldconfig '$work/control/triggers' '$work/control/postinst' '$work/control/postrm'"
check "no shlibs file for the private library" test ! -e "$work/control/shlibs"
check "settings file in place" cmp "$root/etc/dossierxml/dossierxml.ini" "$source/examples/dossierxml.ini"
check "manual page in place and clean" \
  bash -c "zcat '$root/usr/share/man/man8/dossierxml.cgi.8.gz' | groff -man -ww -z"
check "licence in the copyright file" grep -q '^License: Expat' "$root/usr/share/doc/dossierxml/copyright"
check "licence text matches LICENSE" grep -q 'Permission is hereby granted, free of charge' \
  "$root/usr/share/doc/dossierxml/copyright"
check "changelog in place" bash -c "zcat '$root/usr/share/doc/dossierxml/changelog.gz' | cmp - '$source/CHANGELOG.md'"
check "program and its library in place" test -x "$root/usr/lib/cgi-bin/dossierxml.cgi" -a \
  -f "$root/usr/lib/dossierxml/libdossierxml_outbound.so"
check "the installed program runs" bash -c \
  "'$root/usr/lib/cgi-bin/dossierxml.cgi' --version | head -1 | grep -qx 'dossierxml.cgi [0-9.]*'"
check "the installed program loads its own library" bash -c \
  "env WINDIR='$root/etc/dossierxml' '$root/usr/lib/cgi-bin/dossierxml.cgi' --check |
   grep -q '^ok    outside-service library: $root/usr/lib/dossierxml/libdossierxml_outbound.so'"
check "systemd units of the persistent mode, naming the installed program" bash -c \
  "test -f '$root/usr/lib/systemd/system/dossierxml-fastcgi.socket' &&
   grep -qx 'ExecStart=/usr/lib/cgi-bin/dossierxml.cgi' '$root/usr/lib/systemd/system/dossierxml-fastcgi.service'"
echo "package checks: $failures failed"
[ "$failures" -eq 0 ]
