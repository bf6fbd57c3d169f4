#!/usr/bin/env bash
# Builds the Debian package from a build folder and installs it on a throwaway root (dpkg -x, no
# package database touched): the settings conffile, the manual page, the licence and the changelog
# must be in place, the control fields right, and the installed program must run from there.
# lintian must find no error and no warning, hardening-check nothing missing in the program and
# its library; then the package goes through install, upgrade, removal and purge with dpkg on a
# private copy of this machine (package_lifecycle.sh, where namespaces can be made).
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
# The manual page names every key of the sample settings file under its section, the persistent
# mode's option and the exit codes.
zcat "$root/usr/share/man/man8/dossierxml.cgi.8.gz" | groff -man -Tutf8 2>/dev/null | col -bx >"$work/man.txt"
missing_keys=$(awk -F= '/^\[/ { section = $0 } /^[A-Za-z]+=/ { print section " " $1 }' \
                 "$source/examples/dossierxml.ini" |
               while read -r section key; do
                 grep -qE -- "^ *\\$section .*\\b$key\\b" "$work/man.txt" || echo "$section $key"
               done | tr '\n' ' ')
check "manual page names every settings key (missing: ${missing_keys:-none})" test -z "$missing_keys"
check "manual page: --fastcgi ADDRESS and exit codes 0, 1 and 2" bash -c \
  "grep -q -- '--fastcgi ADDRESS' '$work/man.txt' &&
   test \"\$(sed -n '/^EXIT STATUS/,/^ENVIRONMENT/p' '$work/man.txt' | grep -cE '^ +[012] ')\" = 3"
check "licence in the copyright file" grep -q '^License: Expat' "$root/usr/share/doc/dossierxml/copyright"
check "licence text matches LICENSE" grep -q 'Permission is hereby granted, free of charge' \
  "$root/usr/share/doc/dossierxml/copyright"
check "changelog: CHANGELOG.md in Debian's form, this version first" bash -c \
  "zcat '$root/usr/share/doc/dossierxml/changelog.gz' | dpkg-parsechangelog -l- -SVersion |
   grep -qx '$(field Version)' && grep -q '^## $(field Version) (' '$source/CHANGELOG.md'"
check "description lines of at most 80 characters" bash -c "! dpkg-deb -f '$deb' Description | awk 'length > 80' | grep -q ."
check "description names the persistent mode" bash -c "dpkg-deb -f '$deb' Description | grep -q FastCGI"
check "/run/dossierxml from tmpfiles.d" grep -qx 'd /run/dossierxml 0750 www-data www-data -' \
  "$root/usr/lib/tmpfiles.d/dossierxml.conf"
check "prerm stops the units on removal" grep -q 'deb-systemd-invoke stop dossierxml-fastcgi.socket' \
  "$work/control/prerm"
check "program and its library in place" test -x "$root/usr/lib/cgi-bin/dossierxml.cgi" -a \
  -f "$root/usr/lib/dossierxml/libdossierxml_outbound.so"
check "the installed program runs" bash -c \
  "'$root/usr/lib/cgi-bin/dossierxml.cgi' --version | head -1 | grep -Eqx 'dossierxml.cgi [0-9.]+ \(built [0-9T:-]+Z, build [0-9a-f]{16}\)'"
check "the installed program loads its own library" bash -c \
  "env WINDIR='$root/etc/dossierxml' '$root/usr/lib/cgi-bin/dossierxml.cgi' --check |
   grep -q '^ok    outside-service library: $root/usr/lib/dossierxml/libdossierxml_outbound.so'"
check "systemd units of the persistent mode, naming the installed program" bash -c \
  "test -f '$root/usr/lib/systemd/system/dossierxml-fastcgi.socket' &&
   grep -qx 'ExecStart=/usr/lib/cgi-bin/dossierxml.cgi' '$root/usr/lib/systemd/system/dossierxml-fastcgi.service'"
check "systemd service hardened (no capabilities, system call filter)" bash -c \
  "grep -qx 'CapabilityBoundingSet=' '$root/usr/lib/systemd/system/dossierxml-fastcgi.service' &&
   grep -qx 'SystemCallFilter=@system-service' '$root/usr/lib/systemd/system/dossierxml-fastcgi.service'"

# lintian: no error, no warning (an override only with the comment that says why).
if command -v lintian >/dev/null; then
  lintian --info --display-level '>=pedantic' "$deb" >"$work/lintian.log" 2>&1 || true
  sed -n '/^[EWIPXO]: /p' "$work/lintian.log" | sed 's/^/      lintian: /'
  check "lintian: no error and no warning" bash -c "! grep -q '^[EW]: ' '$work/lintian.log'"
else
  check "lintian is installed (scripts/bootstrap.sh test)" false
fi

# hardening-check on what the package ships: PIE, stack protector, fortified functions, full
# RELRO with immediate binding, control-flow protection; it fails on any of them missing. It sees
# stack clash probes only in functions whose frame exceeds a page, so that flag is read from the
# build's debug information: every compile unit of both must have been built with it.
if command -v hardening-check >/dev/null; then
  binaries=("$root/usr/lib/cgi-bin/dossierxml.cgi" "$root/usr/lib/dossierxml/libdossierxml_outbound.so")
  rc=0
  hardening-check "${binaries[@]}" >"$work/hardening.log" 2>&1 || rc=$?
  echo "$rc" >"$work/hardening.rc"
  sed "s|$root||; s/^/      /" "$work/hardening.log"
  check "hardening-check: nothing missing" bash -c \
    "test \"\$(cat '$work/hardening.rc')\" = 0 && ! grep ': no, ' '$work/hardening.log' | grep -vq '(ignored)' &&
     test \"\$(grep -Ec 'Control flow integrity: yes|Immediate binding: yes|Fortify Source functions: yes' '$work/hardening.log')\" = 6"
  for built in "$build/dossierxml.cgi" "$build/libdossierxml_outbound.so"; do
    check "every compile unit of $(basename "$built") with stack clash and CET protection" bash -c \
      "readelf --debug-dump=info '$built' 2>/dev/null | grep 'DW_AT_producer' | grep 'C++' >'$work/producers' &&
       test -s '$work/producers' && ! grep -v -- '-fstack-clash-protection' '$work/producers' | grep -q . &&
       ! grep -v -- '-fcf-protection=full' '$work/producers' | grep -q ."
  done
else
  check "hardening-check is installed (devscripts, scripts/bootstrap.sh test)" false
fi

# The package's life with dpkg, on a private copy of this machine.
lifecycle=0
bash "$(dirname "$0")/private_system.sh" "$work/system" bash "$(dirname "$0")/package_lifecycle.sh" "$deb" \
  >"$work/lifecycle.log" 2>&1 || lifecycle=$?
sed 's/^/      /' "$work/lifecycle.log"
if [ "$lifecycle" -eq 77 ]; then echo "skip  package lifecycle: no namespaces here"
else check "package lifecycle (install, upgrade, removal, purge)" test "$lifecycle" -eq 0; fi

echo "package checks: $failures failed"
[ "$failures" -eq 0 ]
