"""Relative links in README.md and docs/*.md lead to a file that exists and, with a
#fragment, to a heading of that file (anchors made as the forge makes them)."""

import os
import re
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FENCE = re.compile(r"^```.*?^```", re.S | re.M)
LINK = re.compile(r"\]\(([^)\s]+)\)")


def anchor(heading):
    text = re.sub(r"[`*]", "", heading.strip()).lower()
    return re.sub(r"[^\w\- ]", "", text).replace(" ", "-")


def anchors(path):
    with open(path, encoding="utf-8") as f:
        text = FENCE.sub("", f.read())
    return {anchor(m.group(1)) for m in re.finditer(r"^#+ (.*)$", text, re.M)}


def broken_links(root):
    """Each relative link of the root's README.md and docs/*.md that leads nowhere."""
    docs = os.path.join(root, "docs")
    files = [os.path.join(root, "README.md")]
    files += sorted(os.path.join(docs, f) for f in os.listdir(docs) if f.endswith(".md"))
    broken = []
    for path in files:
        with open(path, encoding="utf-8") as f:
            text = FENCE.sub("", f.read())
        for target in LINK.findall(text):
            if re.match(r"[a-z]+:", target):
                continue  # a URL: not checked offline
            file, _, fragment = target.partition("#")
            dest = os.path.normpath(os.path.join(os.path.dirname(path), file)) if file else path
            if not os.path.exists(dest) or (fragment and fragment not in anchors(dest)):
                broken.append(f"{os.path.relpath(path, root)}: {target}")
    return broken


class Links(unittest.TestCase):
    def test_project_docs(self):
        self.assertEqual(broken_links(ROOT), [])

    def test_finds_what_is_broken(self):
        cases = [  # (README text, what is broken)
            ("[a](docs/page.md) [b](docs/page.md#the-java-start-options)", []),
            ("[a](docs/gone.md)", ["README.md: docs/gone.md"]),
            ("[a](docs/page.md#gone)", ["README.md: docs/page.md#gone"]),
            ("[a](#own-heading) [b](#nowhere)", ["README.md: #nowhere"]),
            ("```\n[a](docs/gone.md)\n```\n[b](https://example.org/x#y)", []),
        ]
        for readme, broken in cases:
            with self.subTest(readme=readme), tempfile.TemporaryDirectory() as root:
                os.mkdir(os.path.join(root, "docs"))
                with open(os.path.join(root, "docs", "page.md"), "w", encoding="utf-8") as f:
                    f.write("# Page\n\n## The `java` start: option(s)\n\n```\n# not a heading\n```\n")
                with open(os.path.join(root, "README.md"), "w", encoding="utf-8") as f:
                    f.write("# Own heading\n\n" + readme + "\n")
                self.assertEqual(broken_links(root), broken)


if __name__ == "__main__":
    import runner

    runner.main()
