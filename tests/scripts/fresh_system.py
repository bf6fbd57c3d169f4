#!/usr/bin/env python3
"""Makes a private copy of this machine (private_system.sh) what a fresh Debian 12 is, as far as
packages go, so that a recipe that forgets an install step fails here as it fails an operator:

  fresh_system.py hide FRESH_LIST [TOOL...]
      every installed package that FRESH_LIST (one name a line, '#' comments) does not name, nor
      is one of the test's own TOOL packages (with what they depend on), is
      taken out of the copy: its files deleted (the copy's /etc, /usr and /var are overlays, so
      the machine keeps them), its entry gone from dpkg's database, an alternative that pointed
      into it set back to what is left.
  fresh_system.py install PACKAGE...
      what `apt install` does on that fresh machine, from what this machine has: each named
      package comes back with its Depends, Pre-Depends and Recommends, as apt brings them
      (Suggests stay out); ./NAME.deb has its own fields read and followed the same way (dpkg
      installs the file itself afterwards). Fails, naming it, on a package this machine does not
      have (scripts/bootstrap.sh test installs what the recipes use).

The machine as it is stays readable, read-only, at /run/machine-as-is/{etc,usr,var}
(private_system.sh), which is where the files of a package come back from."""
import os
import re
import shutil
import subprocess
import sys

MACHINE = "/run/machine-as-is"
STATE = "/run/fresh-system"  # the taken-out packages' database entries
STATUS = "/var/lib/dpkg/status"
OVERLAID = ("/etc/", "/usr/", "/var/")


def stanzas(text):
    """dpkg's database as {package: stanza text}."""
    found = {}
    for stanza in text.split("\n\n"):
        name = re.search(r"(?m)^Package: (\S+)", stanza)
        if name and re.search(r"(?m)^Status: install ok installed$", stanza):
            found[name.group(1)] = stanza.strip("\n")
    return found


def field(stanza, name):
    match = re.search(rf"(?m)^{name}: (.*(?:\n .*)*)", stanza)
    return match.group(1).replace("\n", " ") if match else ""


def relations(text):
    """'a (>= 1) | b:any, c' as [['a', 'b'], ['c']]."""
    groups = []
    for group in text.split(","):
        names = [re.sub(r"[\s(\[<].*", "", alt.strip()).split(":")[0] for alt in group.split("|")]
        names = [n for n in names if n]
        if names:
            groups.append(names)
    return groups


def owned_paths(package, root=""):
    for arch in ("", ":amd64", ":all"):
        path = f"{root}/var/lib/dpkg/info/{package}{arch}.list"
        if os.path.exists(path):
            with open(path, encoding="utf-8", errors="surrogateescape") as f:
                return [line.rstrip("\n") for line in f if line.strip() not in ("", "/.")]
    return []


def in_overlay(path):
    """The real place of a listed path when it is in the overlaid folders, else None (merged /usr:
    /lib/x is /usr/lib/x)."""
    real = os.path.join(os.path.realpath(os.path.dirname(path)), os.path.basename(path))
    return real if real.startswith(OVERLAID) else None


def needed_by(tools, installed):
    """TOOLS and every installed package they depend on, directly or not."""
    names, found, todo = provided(installed), set(), list(tools)
    while todo:
        package = names.get(todo.pop())
        if package is None or package in found:
            continue
        found.add(package)
        stanza = installed[package]
        for group in relations(field(stanza, "Pre-Depends")) + relations(field(stanza, "Depends")):
            todo.extend(group[:1] if group[0] in names else group)
    return found


def in_private_copy():
    """Whether /etc, /usr and /var are private_system.sh's overlays, which alone may lose files."""
    with open("/proc/self/mounts", encoding="utf-8") as f:
        overlaid = {line.split()[1] for line in f if line.split()[2] == "overlay"}
    return {"/etc", "/usr", "/var"} <= overlaid and os.path.ismount(MACHINE + "/usr")


def hide(fresh_list, tools):
    if not in_private_copy():
        sys.exit("fresh_system.py: not in a private copy of the machine (private_system.sh)")
    with open(fresh_list, encoding="utf-8") as f:
        fresh = {line.split()[0] for line in f if line.strip() and not line.startswith("#")}
    with open(STATUS, encoding="utf-8") as f:
        installed = stanzas(f.read())
    absent = sorted(set(installed) - fresh - needed_by(tools, installed))
    kept_files = set()  # by their real place: /lib/x of one package is /usr/lib/x of another
    for package in set(installed) - set(absent):
        kept_files.update(in_overlay(path) for path in owned_paths(package))
    folders = []
    for package in absent:
        for path in owned_paths(package):
            real = in_overlay(path)
            if real is None or real in kept_files:
                continue
            if os.path.isdir(real) and not os.path.islink(real):
                folders.append(real)
            elif os.path.lexists(real):
                os.unlink(real)
    for folder in sorted(set(folders), key=len, reverse=True):
        try:
            os.rmdir(folder)
        except OSError:
            pass  # still holds files of a kept package or made by a package's scripts
    os.makedirs(STATE, exist_ok=True)
    with open(f"{STATE}/taken-out", "w", encoding="utf-8") as f:
        f.write("\n\n".join(installed[p] for p in absent) + "\n")
    write_status(keep=lambda name: name not in absent)
    repoint_alternatives()
    print(f"fresh_system: {len(absent)} packages a fresh Debian 12 lacks taken out of the copy")


def write_status(keep, add=()):
    with open(STATUS, encoding="utf-8") as f:
        entries = f.read().split("\n\n")
    kept = [e.strip("\n") for e in entries
            if e.strip() and keep((re.search(r"(?m)^Package: (\S+)", e) or [None, ""])[1])]
    with open(STATUS, "w", encoding="utf-8") as f:
        f.write("\n\n".join(kept + list(add)) + "\n")


def repoint_alternatives():
    """An alternative whose chosen file went with its package is removed from it, as the
    package's removal would (awk is mawk again when gawk goes)."""
    for name in sorted(os.listdir("/var/lib/dpkg/alternatives")):
        link = f"/etc/alternatives/{name}"
        if os.path.islink(link) and not os.path.exists(link):
            subprocess.run(["update-alternatives", "--quiet", "--remove", name, os.readlink(link)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)


def taken_out():
    try:
        with open(f"{STATE}/taken-out", encoding="utf-8") as f:
            return stanzas(f.read())
    except FileNotFoundError:
        return {}


def provided(packages):
    """{name: package} for every package name and every name a package provides."""
    names = {}
    for package, stanza in packages.items():
        names.setdefault(package, package)
        for group in relations(field(stanza, "Provides")):
            names.setdefault(group[0], package)
    return names


def bring_back(package, stanza):
    for path in owned_paths(package, MACHINE):
        real = in_overlay(path)
        if real is None or os.path.lexists(real):
            continue
        source = MACHINE + real
        if not os.path.lexists(source):
            continue
        os.makedirs(os.path.dirname(real), exist_ok=True)
        if os.path.islink(source):
            os.symlink(os.readlink(source), real)
        elif os.path.isdir(source):
            os.mkdir(real)
            shutil.copystat(source, real)
        else:
            shutil.copy2(source, real)
        info = os.lstat(source)
        os.lchown(real, info.st_uid, info.st_gid)


def install(arguments):
    if not in_private_copy():
        sys.exit("fresh_system.py: not in a private copy of the machine (private_system.sh)")
    with open(STATUS, encoding="utf-8") as f:
        present = stanzas(f.read())
    missing = taken_out()
    back = {}
    failures = []

    def want(groups, hard, asked_by):
        for group in groups:
            present_names = provided(present)
            if any(name in present_names for name in group):
                continue
            missing_names = provided(missing)
            chosen = next((missing_names[n] for n in group if n in missing_names), None)
            if chosen is not None:
                bring(chosen)
            elif hard:
                failures.append(f"{asked_by} needs {' | '.join(group)}, which this machine lacks")

    def bring(package):
        stanza = missing.pop(package)
        present[package] = back[package] = stanza
        bring_back(package, stanza)
        follow(stanza, package)

    def follow(stanza, package):
        want(relations(field(stanza, "Pre-Depends")) + relations(field(stanza, "Depends")), True, package)
        want(relations(field(stanza, "Recommends")), False, package)

    for argument in arguments:
        if argument.endswith(".deb"):
            fields = subprocess.run(["dpkg-deb", "-f", argument, "Pre-Depends", "Depends", "Recommends"],
                                    capture_output=True, text=True, check=True).stdout
            follow(fields, argument)
        elif argument in present:
            continue
        elif argument in missing:
            bring(argument)
        else:
            failures.append(f"{argument} is not installed on this machine (scripts/bootstrap.sh test)")
    if back:
        write_status(keep=lambda name: True, add=back.values())
        with open(f"{STATE}/taken-out", "w", encoding="utf-8") as f:
            f.write("\n\n".join(missing.values()) + "\n")
        subprocess.run(["ldconfig"], check=False)
        print(f"apt: installed {' '.join(sorted(back))}")
    for failure in failures:
        print(f"apt: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "hide":
        hide(sys.argv[2], sys.argv[3:])
    elif len(sys.argv) >= 3 and sys.argv[1] == "install":
        sys.exit(install(sys.argv[2:]))
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
