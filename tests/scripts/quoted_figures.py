#!/usr/bin/env python3
"""Benchmark figures stay where their run is named. Fails when
  - the README or a page of the deploy guide quotes a benchmark-like figure (a ratio such as
    "1.2x", "18 times", a rate in requests per second, a worker's resident memory): those belong
    to docs/benchmarks.md, which the documents point to;
  - a section of docs/benchmarks.md holds a table of figures without the date and machine of its
    run ("Run on 2026-12-18 on HOST: ...", the line every benchmark prints first, or "Recorded on
    DATE on MACHINE" for the runs from before it did).
  quoted_figures.py SOURCE_DIR"""
import glob
import re
import sys

FIGURES = [
    re.compile(r"\d+(?:\.\d+)?(?:×|x)(?!\w)"),
    re.compile(r"\b\d+(?:\.\d+)?\s+times\b"),
    re.compile(r"\b\d[\d,.]*\s*(?:req/s|requests (?:a|per) second)"),
    re.compile(r"\b\d+(?:\.\d+)?\s*(?:MiB|KiB)\s+(?:resident|of its own)"),
]
RUN = re.compile(r"(?:[Rr]un|[Rr]ecorded) on \d{4}-\d{2}-\d{2} on ")


def prose_lines(path):
    """The lines of a Markdown file outside fenced blocks and the tables the program writes, with
    inline code and quoted text taken out (option values, examples)."""
    fenced = generated = False
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if line.startswith("```"):
                fenced = not fenced
                continue
            if re.search(r"<!-- \w[\w ]*: begin -->", line):
                generated = True
            if re.search(r"<!-- \w[\w ]*: end -->", line):
                generated = False
            if fenced or generated:
                continue
            yield number, re.sub(r'`[^`]*`|"[^"]*"', "", line)


def main(source):
    bad = []
    documents = [source + "/README.md"] + sorted(glob.glob(source + "/docs/deploy/*.md"))
    for path in documents:
        for number, line in prose_lines(path):
            for figure in FIGURES:
                found = figure.search(line)
                if found:
                    bad.append(f"{path}:{number}: quotes '{found.group(0)}': point to "
                               "docs/benchmarks.md instead")
    sections = re.split(r"(?m)^## ", open(source + "/docs/benchmarks.md", encoding="utf-8").read())
    for section in sections[1:]:
        title = section.splitlines()[0]
        has_figures = any(line.startswith("|") and re.search(r"\d", line)
                          for line in section.splitlines())
        if has_figures and not RUN.search(section.replace("\n", " ")):
            bad.append(f"docs/benchmarks.md, section '{title}': figures without the date and "
                       "machine of their run")
    for line in bad:
        print("FAIL  " + line)
    if not bad:
        print(f"ok    no benchmark figure quoted outside docs/benchmarks.md "
              f"({len(documents)} documents), and each of its {len(sections) - 1} sections "
              "names its run")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
