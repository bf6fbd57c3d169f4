#!/usr/bin/env python3
"""Keeps the program's layers in order: every #include "..." of the program's sources must point
down the table below (or within its own folder). Tests (*_test.cpp), benchmarks and fuzz targets
are outside it.

  layering.py SOURCE_DIR [BUILD_DIR]
  layering.py --objects-only BUILD_DIR

With BUILD_DIR, it also checks what the includes cannot show: the links. Each object of the
program and of the outside-service library (as their link commands list them) may need a symbol
defined by an object of another folder only when the table lets its folder include that folder
(or that one header: then only its own source, x/y.hpp -> x/y.cpp). And the outside-service
library holds no copy of the program's state: each symbol of ours that the library needs is one
the program exports to it, the library defines none of them itself, and the program exports
none that the library does not use. --objects-only checks the
links alone.

Exit 0 when all holds; 1 with one line per fault ("file:line: ...") otherwise.
"""
import os
import re
import subprocess
import sys

# folder -> the folders (or single headers) its sources may include, besides their own folder.
ALLOWED = {
    # The entry, the CGI host, one request's answer and the command line: the description of
    # the run that chooses among the folders below.
    "service": ["self_check", "pool", "fastcgi_host", "fastcgi", "dossier",
                "outbound/outbound_api.hpp", "db", "config", "util"],
    # --check and --check --document: the settings, the data, the outside services.
    # It makes TempFolder's temporary file as the service's account, switching to it as the
    # persistent mode does.
    "self_check": ["fastcgi_host/fastcgi_access.hpp", "dossier", "outbound/outbound_api.hpp", "db",
                   "config", "util"],
    # The FastCGI pool: supervisor, workers, scoreboard, status page, the pool's settings. Its
    # workers serve through the FastCGI host, which calls back through ServeHooks.
    "pool": ["fastcgi_host", "fastcgi", "outbound/outbound_api.hpp", "config", "util"],
    # The FastCGI host: access rules, listening socket, the accept loop.
    "fastcgi_host": ["fastcgi", "config", "util"],
    # The FastCGI protocol: records and one connection served to its end.
    "fastcgi": ["util"],
    "dossier": ["outbound/outbound_api.hpp", "db", "config", "util"],
    "outbound": ["config", "util"],
    "db": ["config", "util"],
    "config": ["util"],
    "util": [],
}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def program_sources(root):
    for folder in ALLOWED:
        for name in sorted(os.listdir(os.path.join(root, folder))):
            if name.endswith((".cpp", ".hpp", ".h", ".c")) and not name.endswith("_test.cpp"):
                yield folder, os.path.join(folder, name)


def allowed(folder, target):
    target_folder = target.split("/", 1)[0]
    if target_folder == folder:
        return True
    return any(target == rule or (("/" not in rule) and target_folder == rule)
               for rule in ALLOWED[folder])


def include_faults(root):
    faults = []
    for folder, path in program_sources(root):
        with open(os.path.join(root, path), encoding="utf-8") as source:
            for number, line in enumerate(source, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = match.group(1)
                if "/" not in target or target.split("/", 1)[0] not in ALLOWED:
                    faults.append(f"{path}:{number}: includes \"{target}\", which is not in a "
                                  "layer folder (" + ", ".join(ALLOWED) + ")")
                elif not allowed(folder, target):
                    may = ", ".join(ALLOWED[folder]) or "nothing of ours"
                    faults.append(f"{path}:{number}: includes \"{target}\": {folder}/ may include "
                                  f"only its own folder and {may}")
    return faults


def dynamic_symbols(path, which):
    out = subprocess.run(["nm", "-D", "-C", which, path], check=True, capture_output=True,
                         text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split(None, 2) if which == "--defined-only" else line.split(None, 1)
        name = parts[-1]
        if name.startswith("dossierxml::"):
            names.add(name)
    return names


def library_faults(build):
    program = os.path.join(build, "dossierxml.cgi")
    library = os.path.join(build, "libdossierxml_outbound.so")
    exported = dynamic_symbols(program, "--defined-only")
    needed = dynamic_symbols(library, "--undefined-only")
    defined = dynamic_symbols(library, "--defined-only")
    faults = [f"{library}: needs {name}, which the program does not export "
              "(config/exported.list)" for name in sorted(needed - exported)]
    faults += [f"{library}: holds its own copy of {name}, which the program exports to it"
               for name in sorted(defined & exported)]
    faults += [f"{program}: exports {name}, which the library does not use "
               "(config/exported.list names it)" for name in sorted(exported - needed)]
    return faults


# The targets whose objects form the program and the outside-service library.
TARGETS = ["dossierxml_util", "dossierxml_core", "dossierxml_outbound", "dossierxml_cgi"]
# Symbols an object defines for others to use: code, data, read-only data, bss (weak ones, the
# inline functions and templates every user carries a copy of, belong to no folder).
STRONG = set("TDBRG")


def linked_objects(build):
    """The objects each target's link command names, as (folder, path relative to BUILD_DIR)."""
    objects = []
    for target in TARGETS:
        with open(os.path.join(build, "CMakeFiles", f"{target}.dir", "link.txt"),
                  encoding="utf-8") as link:
            for word in link.read().split():
                parts = word.split("/")
                if word.endswith(".o") and len(parts) == 4 and parts[2] in ALLOWED:
                    objects.append((parts[2], word))
    return objects


def object_symbols(build, paths):
    """{path: (defined, needed)}: the mangled names each object defines strongly and needs."""
    out = subprocess.run(["nm", "-A", "-P"] + paths, cwd=build, check=True, capture_output=True,
                         text=True).stdout
    found = {path: (set(), set()) for path in paths}
    for line in out.splitlines():
        path, _, rest = line.partition(": ")
        fields = rest.split()
        if path not in found or len(fields) < 2:
            continue
        name, kind = fields[0], fields[1]
        if kind in STRONG:
            found[path][0].add(name)
        elif kind == "U":
            found[path][1].add(name)
    return found


def may_link(folder, target_folder, target_object):
    if target_folder == folder:
        return True
    source = target_object.split("/", 2)[2][:-len(".o")]  # folder/name.cpp
    return any(rule == target_folder or
               ("/" in rule and rule.rsplit(".", 1)[0] + ".cpp" == source)
               for rule in ALLOWED[folder])


def demangled(name):
    result = subprocess.run(["c++filt", name], capture_output=True, text=True)
    return result.stdout.strip() or name


def link_faults(build):
    objects = linked_objects(build)
    symbols = object_symbols(build, [path for _, path in objects])
    definer = {}
    for folder, path in objects:
        for name in symbols[path][0]:
            definer.setdefault(name, (folder, path))
    faults = []
    for folder, path in objects:
        for name in sorted(symbols[path][1]):
            if name not in definer:
                continue
            target_folder, target = definer[name]
            if not may_link(folder, target_folder, target):
                may = ", ".join(ALLOWED[folder]) or "nothing of ours"
                faults.append(f"{path}: needs {demangled(name)}, defined in {target}: "
                              f"{folder}/ may use only its own folder and {may}")
    return faults


def main(argv):
    if len(argv) == 3 and argv[1] == "--objects-only":
        faults = link_faults(argv[2])
    elif len(argv) in (2, 3):
        faults = include_faults(argv[1])
        if len(argv) == 3:
            faults += link_faults(argv[2]) + library_faults(argv[2])
    else:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
