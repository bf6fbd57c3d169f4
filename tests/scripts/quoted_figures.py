#!/usr/bin/env python3
"""Benchmark figures stay with their run. Fails when
  - the README or a page of the deploy guide quotes a benchmark-like figure (a ratio such as
    "1.2x", "18 times", a rate in requests per second, a worker's resident memory, a peak memory
    against another): those belong to docs/benchmarks.md, which the documents point to;
  - the CHANGELOG or the manual page quotes one without its run: the entry (a CHANGELOG item, a
    paragraph of the manual) must name the run ("run on 2026-12-18 on HOST"), and a section of
    docs/benchmarks.md recorded that day must hold the same figure;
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
    re.compile(r"\b\d+(?:\.\d+)?\s*(?:MiB|KiB)\s+(?:resident|of its own|instead of)"),
    re.compile(r"\bpeaks? (?:at|of) \d+(?:\.\d+)?\s*(?:MiB|KiB)"),
]
RUN = re.compile(r"(?:[Rr]un|[Rr]ecorded) on (\d{4}-\d{2}-\d{2}) on ")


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


def figures_in(line):
    for pattern in FIGURES:
        yield from (found.group(0) for found in pattern.finditer(line))


def entries(path):
    """The CHANGELOG's items or the manual page's paragraphs, each as (first line number, text
    without code and quotes), the manual's font escapes taken out."""
    if path.endswith(".md"):
        lines, starts_entry = list(prose_lines(path)), lambda line: re.match(r"(?:- |#)", line)
    else:
        with open(path, encoding="utf-8") as f:
            lines = [(n, re.sub(r"\\f[BIRP]|\\-|\\\(..|\\&", "", line.replace("\\(mu", "×")))
                     for n, line in enumerate(f, 1)]
        starts_entry = lambda line: re.match(r"\.(?:PP|TP|IP|SH|SS|LP|P)\b", line)
    entry, first = [], None
    for number, line in lines:
        if starts_entry(line) or not line.strip():
            if entry:
                yield first, " ".join(entry)
            entry, first = [], None
        if line.strip() and not (path.endswith(".8") and line.startswith(".") and not
                                 re.match(r"\.(?:B|I|BR|IR|RB)\s", line)):
            entry.append(line.strip())
            first = first or number
    if entry:
        yield first, " ".join(entry)


def number_of(figure):
    return re.search(r"\d[\d,.]*", figure).group(0).rstrip(".,")


def as_recorded(figure):
    """A pattern for FIGURE as docs/benchmarks.md writes it: the same number with the same unit (a
    ratio as 1.2x or 1.2×, a memory in MiB or KiB), or the number alone for a rate."""
    value = re.escape(number_of(figure))
    unit = re.search(r"[x×]|times|MiB|KiB", figure[figure.index(number_of(figure)):])
    after = {"x": r"\s*[x×]", "×": r"\s*[x×]", "times": r"\s*(?:[x×]|times)"}.get(
        unit.group(0) if unit else "", rf"\s*{unit.group(0)}" if unit else "")
    return rf"(?<![\d.]){value}(?![\d]){after}"


def unrun_figures(path, label, runs):
    """The figures of PATH quoted without their run: named by no run in their entry, or by a run
    whose section of docs/benchmarks.md does not hold them."""
    for number, text in entries(path):
        dates = RUN.findall(text)
        seen = set()
        for figure in figures_in(text):
            value = number_of(figure)
            if value in seen:
                continue  # "peaks at 11 MiB instead of": one figure
            seen.add(value)
            held = any(re.search(as_recorded(figure), runs.get(date, "")) for date in dates)
            if not dates:
                yield f"{label}:{number}: quotes '{figure}' without its run: name it (run on DATE on HOST)"
            elif not held:
                yield (f"{label}:{number}: quotes '{figure}', which no section of docs/benchmarks.md "
                       f"run on {', '.join(dates)} holds")


def main(source):
    bad = []
    documents = [source + "/README.md"] + sorted(glob.glob(source + "/docs/deploy/*.md"))
    for path in documents:
        for number, line in prose_lines(path):
            for figure in figures_in(line):
                bad.append(f"{path}:{number}: quotes '{figure}': point to "
                           "docs/benchmarks.md instead")
    sections = re.split(r"(?m)^## ", open(source + "/docs/benchmarks.md", encoding="utf-8").read())
    runs = {}  # date: the text of every section recorded that day
    for section in sections[1:]:
        title = section.splitlines()[0]
        has_figures = any(line.startswith("|") and re.search(r"\d", line)
                          for line in section.splitlines())
        dates = RUN.findall(section.replace("\n", " "))
        if has_figures and not dates:
            bad.append(f"docs/benchmarks.md, section '{title}': figures without the date and "
                       "machine of their run")
        for date in dates:
            runs[date] = runs.get(date, "") + section
    quoting = {"CHANGELOG.md": source + "/CHANGELOG.md",
               "docs/dossierxml.cgi.8": source + "/docs/dossierxml.cgi.8"}
    for label, path in quoting.items():
        bad.extend(unrun_figures(path, label, runs))
    for line in bad:
        print("FAIL  " + line)
    if not bad:
        print(f"ok    no benchmark figure quoted in the README or the deploy guide "
              f"({len(documents)} documents), each one in the CHANGELOG and the manual page "
              f"with its run, and each of the {len(sections) - 1} sections of docs/benchmarks.md "
              "names its run")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
