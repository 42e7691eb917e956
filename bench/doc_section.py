"""Replaces one generated section of a Markdown file, between HTML comments
that name it, so that each benchmark rewrites only its own part of the doc."""

import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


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


def bundle_version():
    """The last commit of the bundle (script/bundle and its package), marked when the
    working tree changes it: what a benchmark's figures were made with."""
    paths = ["script/bundle", "script/bundler"]
    commit = subprocess.run(["git", "log", "-1", "--format=%h", "--", *paths], cwd=ROOT,
                            capture_output=True, text=True).stdout.strip()
    changed = subprocess.run(["git", "diff", "--quiet", "HEAD", "--", *paths], cwd=ROOT).returncode != 0
    return commit + (" with local changes" if changed else "")
