"""Replaces one generated section of a Markdown file, between HTML comments
that name it, so that each benchmark rewrites only its own part of the doc."""

from pathlib import Path


def replace(path, name, text):
    begin, end = f"<!-- begin {name}: generated, do not edit -->", f"<!-- end {name} -->"
    block = f"{begin}\n{text.rstrip()}\n{end}\n"
    path = Path(path)
    old = path.read_text() if path.exists() else ""
    start, stop = old.find(begin), old.find(end)
    if start >= 0 and stop > start:
        rest = old[stop + len(end):].lstrip("\n")
        new = old[:start] + block + ("\n" + rest if rest else "")
    else:
        new = old.rstrip() + ("\n\n" if old.strip() else "") + block
    path.write_text(new)
