#!/usr/bin/env python3
"""Checks that every sample answer in README.md is what the demo answers.

A sample is a fenced block preceded by a marker line:
    <!-- demo: /listar?DESDE=0 -->        the body the program answers for that path and query
    <!-- demo-check -->                   what `dossierxml.cgi --check --services` prints
A line "..." in a sample stands for any number of lines of the real output. The demo is laid
out by scripts/demo_setup.sh in a temporary folder, with its stand-in services on free ports,
and the program runs as the web server would run it.

    readme_samples.py BUILD_DIR
"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MARKER = re.compile(r"^<!-- (demo: (\S+)|demo-check) -->$")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, process):
    for _ in range(500):
        if process.poll() is not None:
            sys.exit("the stand-in services stopped")
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.02)
    sys.exit(f"nothing listens on port {port}")


def samples(readme):
    """(title, what to run, expected lines) of each sample, in README order."""
    lines = readme.splitlines()
    found = []
    for i, line in enumerate(lines):
        match = MARKER.match(line)
        if not match:
            continue
        if i + 1 >= len(lines) or not lines[i + 1].startswith("```"):
            sys.exit(f"README.md line {i + 1}: a sample marker must stand right above its block")
        end = lines.index("```", i + 2)
        found.append((f"line {i + 1}: {match.group(1)}", match.group(2), lines[i + 2:end]))
    return found


def matches(expected, actual):
    """Whether `actual` is `expected` with each "..." line standing for zero or more lines."""
    if not expected:
        return not actual
    if expected[0] == "...":
        return any(matches(expected[1:], actual[k:]) for k in range(len(actual) + 1))
    return bool(actual) and expected[0] == actual[0] and matches(expected[1:], actual[1:])


def main():
    build = os.path.abspath(sys.argv[1])
    program = os.path.join(build, "dossierxml.cgi")
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        found = samples(f.read())
    if len(found) < 4:
        sys.exit(f"README.md has {len(found)} marked samples; expected the listing, document, "
                 "probe and self-check samples at least")
    with tempfile.TemporaryDirectory() as run:
        history_port, stubs_port = free_port(), free_port()
        subprocess.run(["bash", os.path.join(SOURCE, "scripts/demo_setup.sh"), run,
                        str(history_port), str(stubs_port)], check=True)
        standins = subprocess.Popen(
            [os.path.join(build, "dossierxml_standins"), "--demo", "--tls-dir", run + "/tls",
             "--history-port", str(history_port), "--stubs-port", str(stubs_port)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for_port(history_port, standins)
            wait_for_port(stubs_port, standins)
            env = {"PATH": "/usr/bin:/bin", "ODBCSYSINI": run + "/odbc",
                   "WINDIR": run + "/settings"}
            failures = 0
            for title, target, expected in found:
                if target is None:
                    result = subprocess.run([program, "--check", "--services"], env=env,
                                            capture_output=True, timeout=60)
                    # The demo's folder is shown as the run command names it.
                    actual = result.stdout.decode().replace(run, ".run/8080").splitlines()
                else:
                    path, _, query = target.partition("?")
                    result = subprocess.run(
                        [program], capture_output=True, timeout=60,
                        env=dict(env, GATEWAY_INTERFACE="CGI/1.1", REQUEST_METHOD="GET",
                                 PATH_INFO=path, QUERY_STRING=query))
                    body = result.stdout.split(b"\r\n\r\n", 1)[-1]
                    actual = body.decode("cp1252", errors="replace").replace("\r\n", "\n").splitlines()
                if matches(expected, actual):
                    print(f"ok    {title}")
                else:
                    failures += 1
                    print(f"FAIL  {title}: the demo answers\n" + "\n".join(actual) + "\n")
        finally:
            standins.terminate()
            standins.wait()
    print(f"{len(found) - failures} passed, {failures} failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
