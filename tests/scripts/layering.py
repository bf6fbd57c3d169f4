#!/usr/bin/env python3
"""Keeps the program's layers in order: every #include "..." of the program's sources must point
down the table below (or within its own folder). Tests (*_test.cpp), benchmarks and fuzz targets
are outside it.

  layering.py SOURCE_DIR [BUILD_DIR]

With BUILD_DIR, it also checks that the outside-service library holds no copy of the program's
state: each symbol of ours that the library needs is one the program exports to it, and the
library defines none of them itself.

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
    "self_check": ["pool/pool_settings.hpp", "dossier", "outbound/outbound_api.hpp", "db",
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
    return faults


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    faults = include_faults(argv[1])
    if len(argv) == 3:
        faults += library_faults(argv[2])
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
