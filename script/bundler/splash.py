"""The splash screen that java shows before its VM starts: -splash:IMAGE among the
VM options, or else the main jar's SplashScreen-Image. config.json's "splash" names
the image in the folder, and the launcher shows it through the runtime's own
splash-screen library (java.desktop's)."""

import os
import posixpath
import re
import zipfile

from . import content
from . import jars as jarlib
from . import modes
from .messages import fail, note

OPTION = "-splash:"
APPDIR = "$APPDIR/"
# What the splash screen shows, by the file's first bytes.
FORMATS = (b"\x89PNG\r\n\x1a\n", b"GIF87a", b"GIF89a", b"\xff\xd8\xff")
# The most the bundle takes of an image in a jar. The splash-screen library unpacks the
# whole picture before the VM starts; a 4K screen's picture unpacked is 33 MB, and a
# picture of that size packed is smaller still.
LIMIT = 64 << 20


class Splash:
    """The image: `config`, config.json's "splash"; `copies`, (from, name) for each
    file the bundle puts at the top of the folder (the image and its HiDPI forms,
    read from `jar` where it is given)."""

    def __init__(self, config, copies=(), jar=None):
        self.config = config
        self.copies = list(copies)
        self.jar = jar

    @property
    def names(self):
        return [name for _, name in self.copies]


def take(options):
    """Takes -splash: out of the VM options (java takes the last one given) and
    checks its image: a file here, or $APPDIR/... a file that --app-content brings."""
    given = [o for o in options.vm_options if o.startswith(OPTION)]
    options.vm_options = [o for o in options.vm_options if not o.startswith(OPTION)]
    options.splash = None
    if not given:
        return
    option = given[-1]
    path = option[len(OPTION):]
    if not path:
        fail(f"--vm-option {option}: give the splash screen's image, as in -splash:logo.png")
    if path.startswith(APPDIR):
        options.splash = Splash(path, [])
        check_image(content_file(options, path[len(APPDIR):], option), option)
        return
    if "$APPDIR" in path:
        fail(f"--vm-option {option}: $APPDIR stands for the folder only at the start of the path "
             f"({OPTION}$APPDIR/images/splash.png)")
    if not os.path.isfile(path):
        fail(f"--vm-option {option}: no image file at {path}")
    check_image(path, option)
    stem, ext = os.path.splitext(os.path.basename(path))
    folder = os.path.dirname(os.path.abspath(path))
    copies = [(path, "splash" + ext.lower())]
    for name in sorted(os.listdir(folder)):
        scaled = scaled_form(name, stem, ext)
        if scaled is not None:
            copies.append((os.path.join(folder, name), f"splash{scaled}{ext.lower()}"))
    options.splash = Splash(APPDIR + copies[0][1], copies)


def from_manifest(options):
    """Where no -splash: is given: the main jar's SplashScreen-Image, as java -jar
    shows it (nothing, with a note, where the jar lacks that image)."""
    if options.splash is not None or not options.jar:
        return
    entry = jarlib.manifest_attribute(options.jar, "SplashScreen-Image")
    if not entry:
        return
    entry = entry.lstrip("/")
    with zipfile.ZipFile(options.jar) as z:
        names = z.namelist()
        if entry not in names:
            note(f"the manifest of {options.jar} names the splash screen image {entry}, which the jar lacks; "
                 "no splash screen, as with java -jar")
            return
        if not head(options.jar, z, entry).startswith(FORMATS):
            note(f"the splash screen image {entry} of {options.jar} is not a PNG, GIF or JPEG picture; "
                 "no splash screen, as with java -jar")
            return
        folder, base = posixpath.split(entry)
        stem, ext = posixpath.splitext(base)
        copies = [(entry, "splash" + ext.lower())]
        for name in sorted(names):
            scaled = scaled_form(posixpath.basename(name), stem, ext) if posixpath.dirname(name) == folder else None
            if scaled is not None:
                head(options.jar, z, name)  # read once here, so that one too large stops the bundle early
                copies.append((name, f"splash{scaled}{ext.lower()}"))
    options.splash = Splash(APPDIR + copies[0][1], copies, options.jar)


def head(jar, z, entry):
    """The first bytes of the image ENTRY of the open jar Z, read whole within LIMIT."""
    first = b""
    for piece in jarlib.entry_pieces(jar, z, entry, LIMIT, "the splash screen image"):
        first = first if len(first) >= 8 else first + piece[:8 - len(first)]
    return first


def scaled_form(name, stem, ext):
    """"@2x" for NAME = STEM@2x.EXT, the forms the splash-screen library picks for a
    screen's scale (@2x, @150pct); None for any other name."""
    if not (name.startswith(stem) and name.endswith(ext)):
        return None
    scale = name[len(stem):len(name) - len(ext)]
    return scale if re.fullmatch(r"@[0-9]+(x|pct)", scale) else None


def content_file(options, relative, option):
    """The file that $APPDIR/RELATIVE will be: RELATIVE in the --app-content item whose
    name in the folder begins it."""
    for text in options.app_content:
        path, name = content.item(text)
        if relative == name or relative.startswith(name + "/"):
            inner = relative[len(name) + 1:]
            source = os.path.join(path, *inner.split("/")) if inner else path
            if os.path.isfile(source):
                return source
            break
    fail(f"--vm-option {option}: no --app-content brings a file to {APPDIR}{relative}")


def check_image(path, option):
    try:
        with open(path, "rb") as f:
            head = f.read(8)
    except OSError as e:
        fail(f"--vm-option {option}: cannot read {path}: {e.strerror}")
    if not head.startswith(FORMATS):
        fail(f"--vm-option {option}: {path} is not a PNG, GIF or JPEG picture, which a splash screen shows")


def check_runtime(options):
    """A shipped runtime shows the splash only where it has the library (a Linux
    runtime gets it with java.desktop)."""
    if options.runtime and options.platform.WINDOWS and not os.path.isfile(
            os.path.join(options.runtime, "bin", "splashscreen.dll")):
        note(f"the runtime {options.runtime} has no bin/splashscreen.dll (its java.desktop module): "
             "the splash screen is not shown")


def copy(options, stage):
    splash = options.splash
    if splash is None:
        return
    if splash.jar is None:
        for source, name in splash.copies:
            modes.copy(source, os.path.join(stage, name))
        return
    with zipfile.ZipFile(splash.jar) as z:
        for entry, name in splash.copies:
            with open(os.path.join(stage, name), "wb") as f:
                for piece in jarlib.entry_pieces(splash.jar, z, entry, LIMIT, "the splash screen image"):
                    f.write(piece)
            os.chmod(os.path.join(stage, name), modes.DATA)
