#!/usr/bin/env bash
# Runs a command in a private copy of this machine, where an operator's steps (dpkg -i, editing
# /etc, starting the stock web servers) change nothing outside: its own mount, process and network
# namespaces; /etc, /usr and /var as overlays whose changes land in WORK/upper-*; an empty /run
# (as after a boot, once systemd-tmpfiles has run), but for /run/machine-as-is/{etc,usr,var}, the
# machine's own folders read-only (where fresh_system.py brings a package's files back from); and
# only the loopback interface, so servers that listen on port 80 or 8080 meet no other and reach
# nothing.
#   private_system.sh WORK COMMAND...
# Needs root (mount namespaces). Exits 77 when namespaces cannot be made, for CTest to skip.
set -euo pipefail
if [ "${1:-}" != "--inside" ]; then
  work=$1; shift
  [ "$(id -u)" -eq 0 ] || { echo "private_system.sh: needs root"; exit 77; }
  unshare --mount --pid --fork --mount-proc --net --uts --ipc true 2>/dev/null ||
    { echo "private_system.sh: namespaces are not available here"; exit 77; }
  mkdir -p "$work"
  exec unshare --mount --pid --fork --mount-proc --net --uts --ipc \
    bash "$0" --inside "$work" "$@"
fi
shift
work=$1; shift
mount --make-rprivate /
mount -t tmpfs -o mode=0755 tmpfs /run
for dir in etc usr var; do
  mkdir -p "/run/machine-as-is/$dir"
  mount --bind "/$dir" "/run/machine-as-is/$dir"
  mount -o remount,bind,ro "/run/machine-as-is/$dir"
  mkdir -p "$work/upper-$dir" "$work/.overlay-work-$dir"
  mount -t overlay overlay \
    -o "lowerdir=/$dir,upperdir=$work/upper-$dir,workdir=$work/.overlay-work-$dir" "/$dir"
done
mkdir -p /run/lock && chmod 1777 /run/lock
# What the boot makes in /run for the installed packages (the web servers' folders, for one).
systemd-tmpfiles --create --prefix=/run >/dev/null 2>&1 || true
ip link set lo up
hostname private-system
exec "$@"
