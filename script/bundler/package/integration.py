"""What ties an installed program into the system beyond its files: the menu
entry's categories and window class, the file types it opens, and a service that
runs it. Checked here, before anything is made; written by the format modules."""

import re

from ..messages import fail

# The freedesktop menu's main categories; Audio and Video each need AudioVideo beside them.
MAIN_CATEGORIES = ("AudioVideo", "Audio", "Video", "Development", "Education", "Game", "Graphics", "Network",
                   "Office", "Science", "Settings", "System", "Utility")
# A media type as the registry names them (RFC 6838), lower case as shared-mime-info keeps them.
MEDIA_TYPE = re.compile(r"[a-z0-9][a-z0-9!#$&^_.+-]*/[a-z0-9][a-z0-9!#$&^_.+-]*")
# The top-level types whose folders update-mime-database keeps: a type of another
# (chemical/...) would leave its file in /usr/share/mime after the package is removed.
TOP_LEVEL_TYPES = ("application", "audio", "font", "image", "message", "model", "multipart", "text", "video")
EXTENSION = re.compile(r"[A-Za-z0-9][A-Za-z0-9_+-]*(\.[A-Za-z0-9_+-]+)*")


class Association:
    """Files named *.<extension> are of the type `mime` and open with the program."""

    def __init__(self, extension, mime, description):
        self.extension = extension
        self.mime = mime
        self.description = description


def check(options):
    linux = not options.platform.WINDOWS
    if options.categories:
        if not linux:
            fail("--category names the Linux menu entry's category: it needs a linux target")
        if not options.desktop:
            fail("--category names the menu entry's category: it needs --desktop")
    for name in options.categories:
        if name not in MAIN_CATEGORIES:
            fail(f"--category {name}: not a main category of the freedesktop menu; one of "
                 f"{', '.join(MAIN_CATEGORIES)}")
    options.file_associations = [association(text, options) for text in options.file_associations]
    extensions = [a.extension.lower() for a in options.file_associations]
    if len(set(extensions)) != len(extensions):
        fail("--file-association names an extension twice")
    if options.file_associations:
        if not options.desktop:
            fail("--file-association opens files with a desktop program: it needs --desktop")
        if not set(options.packages) & {"deb", "rpm", "msi"}:
            fail("--file-association is installed by a package: it needs --package deb, rpm or msi")
    if options.window_class is not None:
        if not linux or not options.desktop:
            fail("--window-class names the class of the windows that the Linux menu entry stands for: "
                 "it needs --desktop and a linux target")
        if not options.window_class.strip() or any(ord(c) < 32 for c in options.window_class):
            fail(f"--window-class {options.window_class!r}: give the class as xprop WM_CLASS shows it, one line")
    if options.service_arguments and not options.service:
        fail("--service-argument is an argument of the service's command: it needs --service")
    if options.service:
        if not linux:
            fail("--service installs a systemd unit: it needs a linux target")
        if not set(options.packages) & {"deb", "rpm"}:
            fail("--service is installed by a package: it needs --package deb or rpm")
        for argument in options.service_arguments:
            if "\n" in argument or "\0" in argument:
                fail(f"--service-argument {argument!r}: a unit's command line holds no line break")


def association(text, options):
    extension, equals, rest = text.partition("=")
    mime, _, description = rest.partition(",")
    extension = extension.strip().removeprefix(".")
    mime = mime.strip()
    if not equals or not EXTENSION.fullmatch(extension):
        fail(f"--file-association {text}: give EXT=MIME[,DESCRIPTION], the extension without its dot, "
             "as in pdb=chemical/x-pdb,Protein Data Bank file")
    if not MEDIA_TYPE.fullmatch(mime):
        fail(f"--file-association {text}: {mime or 'an empty type'} is no media type; give one as type/subtype "
             "in lower case, as application/x-example")
    if mime.split("/")[0] not in TOP_LEVEL_TYPES:
        fail(f"--file-association {text}: give a type of {', '.join(TOP_LEVEL_TYPES)} (the system's type "
             f"database keeps no other, and would keep {mime} after the program is removed)")
    description = description.strip() or f"{extension.upper()} file of {options.package_name}"
    if any(ord(c) < 32 for c in description):
        fail(f"--file-association {text}: the description is one line")
    return Association(extension, mime, description)


def window_class(main_class):
    """The X11 class of the program's windows: AWT names them after the class at the
    bottom of the stack that starts its toolkit, the main class, with '.' as '-'."""
    return main_class.replace("/", ".").replace(".", "-")


def mime_info(associations):
    """A shared-mime-info package description of the program's file types."""
    from xml.sax.saxutils import escape, quoteattr

    lines = ['<?xml version="1.0" encoding="UTF-8"?>',
             '<mime-info xmlns="http://www.freedesktop.org/standards/shared-mime-info">']
    for a in associations:
        lines += [f"  <mime-type type={quoteattr(a.mime)}>", f"    <comment>{escape(a.description)}</comment>",
                  f"    <glob pattern={quoteattr('*.' + a.extension)}/>", "  </mime-type>"]
    return "\n".join(lines + ["</mime-info>", ""])
