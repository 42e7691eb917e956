"""What ties an installed program into the system beyond its files: the menu
entry's categories and window class, the file types it opens, and a service that
runs it. Checked here, before anything is made; written by the format modules."""

import os
import re

from .. import content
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
    """Files named *.<extension> (for each of `extensions`, the first one naming the
    type) are of the type `mime` and open with the program; `icon` is the type's own."""

    def __init__(self, extensions, mime, description):
        self.extensions = extensions
        self.extension = extensions[0]
        self.mime = mime
        self.description = description
        self.icon = None


# What the service control manager takes as a service's name: at most 256
# characters, without '/' or '\'; control characters are refused by the MSI too.
def check_service_name(name):
    if len(name) > 256 or any(c in "/\\" or ord(c) < 32 for c in name):
        fail(f"--service: {name} is no name for a Windows service (at most 256 characters, no '/', '\\' "
             "or control character); choose another --name")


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
    extensions = [e.lower() for a in options.file_associations for e in a.extensions]
    if len(set(extensions)) != len(extensions):
        fail("--file-association names an extension twice")
    for text in options.file_association_icons:
        extension, equals, path = text.partition("=")
        extension = extension.strip().removeprefix(".").lower()
        if not equals or not path:
            fail(f"--file-association-icon {text}: give EXT=FILE, an extension of a --file-association and its icon")
        if "msi" not in options.packages:
            fail("--file-association-icon gives a file type its icon in the MSI: it needs --package msi")
        found = [a for a in options.file_associations if extension in (e.lower() for e in a.extensions)]
        if not found:
            fail(f"--file-association-icon {text}: no --file-association names the extension {extension}")
        if found[0].icon is not None:
            fail(f"--file-association-icon {text}: that file type has an icon already")
        found[0].icon = path
    windows_only = [("--install-scope user", options.install_scope == "user"),
                    ("--menu-group", options.menu_group is not None),
                    ("--desktop-shortcut", options.desktop_shortcut)]
    for option, given in windows_only:
        if given and "msi" not in options.packages:
            fail(f"{option} is for the MSI: it needs --package msi")
    for option, given in windows_only[1:]:
        if given and not options.desktop:
            fail(f"{option} places the program's shortcuts: it needs --desktop")
    if options.menu_group is not None and (not options.menu_group.strip() or options.menu_group in (".", "..")
                                           or any(c in '<>:"/\\|?*' or ord(c) < 32 for c in options.menu_group)):
        fail(f"--menu-group {options.menu_group}: a Start-menu folder's name, without any of <>:\"/\\|?*")
    if options.about_url is not None and not re.fullmatch(r"https?://[^\s/]+\S*", options.about_url):
        fail(f"--about-url {options.about_url}: give a web address, as https://example.org/app")
    if options.license is not None and (not options.license.strip() or any(ord(c) < 32 for c in options.license)):
        fail(f"--license {options.license!r}: give the licence's name on one line, as MIT")
    if options.license_file is not None:
        if not os.path.isfile(options.license_file):
            fail(f"--license-file {options.license_file}: no such file")
        name = os.path.basename(options.license_file)
        if name.lower() in (content.top(content.item(c)[1]).lower() for c in options.app_content):
            fail(f"--license-file {options.license_file}: --app-content gives the folder a {name} too")
        # Installed beside the program: a file of the folder, as --app-content makes one.
        options.app_content.append(options.license_file)
    if options.license is not None and "rpm" not in options.packages:
        fail("--license is the .rpm's License: it needs --package rpm")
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
    if options.service and not linux:
        if "msi" not in options.packages:
            fail("--service is installed by a package: it needs --package msi")
        if options.install_scope == "user":
            fail("--service installs a Windows service, which needs a machine install: leave out "
                 "--install-scope user")
        check_service_name(options.package_name)
        if options.service_arguments and options.program_path_argument:
            # That start hands main the launcher's path alone (as the GUI launcher does).
            fail("--service-argument: a Windows service started as --program-path-argument starts it gets no "
                 "arguments; leave out one of them")
        for argument in options.service_arguments:
            if any(ord(c) < 32 for c in argument):
                fail(f"--service-argument {argument!r}: a service's command line holds no control character")
    elif options.service:
        if not set(options.packages) & {"deb", "rpm"}:
            fail("--service is installed by a package: it needs --package deb or rpm")
        for argument in options.service_arguments:
            if "\n" in argument or "\0" in argument:
                fail(f"--service-argument {argument!r}: a unit's command line holds no line break")


def association(text, options):
    given, equals, rest = text.partition("=")
    mime, _, description = rest.partition(",")
    extensions = [e.strip().removeprefix(".") for e in given.split(",")]
    mime = mime.strip()
    if not equals or not all(EXTENSION.fullmatch(e) for e in extensions):
        fail(f"--file-association {text}: give EXT[,EXT...]=MIME[,DESCRIPTION], each extension without its "
             "dot, as in pdb,ent=chemical/x-pdb,Protein Data Bank file")
    extension = extensions[0]
    if not MEDIA_TYPE.fullmatch(mime):
        fail(f"--file-association {text}: {mime or 'an empty type'} is no media type; give one as type/subtype "
             "in lower case, as application/x-example")
    if mime.split("/")[0] not in TOP_LEVEL_TYPES:
        fail(f"--file-association {text}: give a type of {', '.join(TOP_LEVEL_TYPES)} (the system's type "
             f"database keeps no other, and would keep {mime} after the program is removed)")
    description = description.strip() or f"{extension.upper()} file of {options.package_name}"
    if any(ord(c) < 32 for c in description):
        fail(f"--file-association {text}: the description is one line")
    return Association(extensions, mime, description)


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
                  *[f"    <glob pattern={quoteattr('*.' + e)}/>" for e in a.extensions], "  </mime-type>"]
    return "\n".join(lines + ["</mime-info>", ""])
