"""What an --app-content value names: the file or folder to copy, and where in
the application folder it goes."""

import os

from .messages import fail


def item(text):
    """(source, name in the folder): SRC=NAME puts SRC at NAME, a relative path with
    '/' and without '..'; a plain SRC (also one whose own name holds '=') keeps
    its name."""
    if os.path.lexists(text) or "=" not in text:
        return text, os.path.basename(os.path.normpath(text))
    source, _, given = text.rpartition("=")
    parts = [p for p in given.split("/") if p not in ("", ".")]
    if given.startswith("/") or "\\" in given or ".." in parts or not parts or not source:
        fail(f"--app-content {text}: give SRC=NAME, NAME a relative path in the folder without '..', "
             "as in data=share/data")
    return source, "/".join(parts)


def top(name):
    """The name at the top of the folder that a content's name takes."""
    return name.split("/")[0]
