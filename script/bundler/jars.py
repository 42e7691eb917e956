"""The application's jars: what their manifests say, which jars they name, and
where each goes in the folder."""

import os
import re
import stat
import urllib.parse
import zipfile
import zlib

from . import modes
from .messages import fail, not_a_file, note

MANIFEST = "META-INF/MANIFEST.MF"

# What the bundle reads of a jar's entry, at most. Only a manifest's main section
# is read (the sections after it, one per entry of a signed jar, are not): a few
# lines, or with an OSGi bundle's package lists a few hundred KB; the whole entry
# may say it is larger, up to what 600,000 signed entries would take.
MANIFEST_MAIN_LIMIT = 8 << 20
MANIFEST_LIMIT = 64 << 20
PIECE = 1 << 20


def size_text(limit):
    return f"{limit >> 20} MiB"


def entry_pieces(jar, z, name, limit, what):
    """The bytes of the entry NAME of the open jar Z, in pieces, never more than
    LIMIT in all: an entry that says it is larger, or that unpacks to more (what it
    says can lie), stops the bundle before more is read. WHAT names it."""
    info = z.getinfo(name)
    if info.file_size > limit:
        fail(f"{what} {name} of the jar {jar} unpacks to {info.file_size} bytes, more than the "
             f"{size_text(limit)} that the bundle reads of it")
    total = 0
    try:
        with z.open(info) as f:
            while piece := f.read(PIECE):
                total += len(piece)
                if total > limit:
                    fail(f"{what} {name} of the jar {jar} unpacks to more than the {size_text(limit)} "
                         "that the bundle reads of it")
                yield piece
    except (zipfile.BadZipFile, zlib.error, EOFError, NotImplementedError, RuntimeError, OSError) as e:
        # A damaged or encrypted entry, or one that unpacks to more than it says (a wrong CRC).
        fail(f"cannot read {what} {name} of the jar {jar}: {e}")


def main_section(jar, z):
    """The manifest's bytes up to the end of its main section (its first empty line), at most
    MANIFEST_MAIN_LIMIT of them."""
    data = bytearray()
    for piece in entry_pieces(jar, z, MANIFEST, MANIFEST_LIMIT, "the manifest"):
        data += piece
        # A "\r" at the end may be half of a "\r\n" whose "\n" comes next.
        lines = bytes(data.rstrip(b"\r") if data.endswith(b"\r") else data)
        lines = lines.replace(b"\r\n", b"\n").replace(b"\r", b"\n")
        if lines.startswith(b"\n") or b"\n\n" in lines:
            break
        if len(data) > MANIFEST_MAIN_LIMIT:
            fail(f"the main section of the manifest of the jar {jar} is longer than the "
                 f"{size_text(MANIFEST_MAIN_LIMIT)} that the bundle reads of it")
    return bytes(data)


_manifests = {}


def manifest(jar):
    """The main section of a jar's manifest: {lower-case name: (name, value)}.
    Names are read without regard to case, as java reads them. Read once a run for
    each jar as it is on disk: a large jar's index alone takes a tenth of a second."""
    try:
        info = os.stat(jar)
    except OSError as e:
        fail(f"cannot read the jar {jar}: {e}")
    key = (info.st_dev, info.st_ino, info.st_size, info.st_mtime_ns)
    if key not in _manifests:
        _manifests[key] = read_manifest(jar)
    return dict(_manifests[key])


def read_manifest(jar):
    try:
        with zipfile.ZipFile(jar) as z:
            try:
                z.getinfo(MANIFEST)
            except KeyError:
                return {}
            data = main_section(jar, z)
    except (zipfile.BadZipFile, OSError) as e:
        fail(f"cannot read the jar {jar}: {e}")
    lines = data.replace(b"\r\n", b"\n").replace(b"\r", b"\n").split(b"\n")
    # Lines are folded at 72 bytes, even inside a character: a line that starts with
    # one space continues the one before.
    attributes = []
    for line in lines:
        if not line:
            break  # the main section ends at the first empty line
        if line.startswith(b" ") and attributes:
            attributes[-1] += line[1:]
        else:
            attributes.append(line)
    result = {}
    for attribute in attributes:
        key, _, value = attribute.decode("utf-8", "replace").partition(":")
        result.setdefault(key.strip().lower(), (key.strip(), value.strip()))
    return result


def manifest_attribute(jar, wanted):
    """The value of a main-section attribute of a jar's manifest, or None."""
    found = manifest(jar).get(wanted.lower())
    return found[1] if found else None


def class_path_entries(jar):
    """The files a jar's manifest Class-Path names, resolved as the class loader does:
    relative URLs against the jar's folder, absolute ones as they are."""
    if os.path.isdir(jar):
        return []  # a folder of classes has no manifest that java reads
    value = manifest_attribute(jar, "Class-Path")
    paths = []
    for entry in (value or "").split():
        url = urllib.parse.urlsplit(entry)
        if url.scheme and url.scheme != "file" and len(url.scheme) > 1:
            note(f"the Class-Path of {jar} names {entry}, which is not a file; it is not bundled")
            continue
        path = urllib.parse.unquote(url.path)
        if not path.startswith("/"):
            path = os.path.join(os.path.dirname(jar), path)
        paths.append((entry, os.path.normpath(path)))
    return paths


class Jar:
    """A jar, or a folder of classes and resources (--class-path DIR, as java -cp takes one)."""

    def __init__(self, source):
        self.source = source  # absolute path as the class loader sees it (links not resolved)
        self.place = None     # path in the application folder, with '/'
        self.folder = os.path.isdir(source)
        self.in_content = False  # copied with its --app-content folder, at its place there


def check_class_folder(folder):
    """A --class-path folder holds only what the bundle can copy as java reads it, links
    followed: no device, pipe or socket, which a copy would read without end, and no
    link back to a folder that holds it."""
    def visit(path, above):
        try:
            found = os.stat(path)
            entries = sorted(os.listdir(path)) if stat.S_ISDIR(found.st_mode) else []
        except OSError as e:
            fail(f"cannot read {path} (--class-path {folder}): {e.strerror}")
        kind = modes.not_a_file_kind(found.st_mode)
        if kind:
            real = os.path.realpath(path)
            fail(not_a_file("--class-path", folder, path if real == path else f"{path} (a link to {real})", kind))
        if (found.st_dev, found.st_ino) in above:
            fail(f"--class-path {folder}: the link {path} leads back to a folder that contains it")
        for entry in entries:
            visit(os.path.join(path, entry), above | {(found.st_dev, found.st_ino)})

    visit(folder, frozenset())


def collect(main_jar, class_path, verbose=False):
    """The application's jars in the order the start jar lists them: the main jar and
    the --class-path jars, each after the jars its manifest names (followed as the
    class loader follows them).

    Every jar is listed, a jar's dependencies before it. The class loader still
    opens what a manifest names, and a jar named by an absolute path (as Debian's
    are) would be found outside the folder first; listed earlier, every class is
    found in the folder, and the VM, which reads manifests without the class
    loader's URL rules, sees every jar a class comes from, so every class can go
    into a start-up archive."""
    jars = []
    seen = set()
    skipped = []
    outside = []
    root_only = []
    for path in ([main_jar] if main_jar else []) + class_path:
        if not os.path.isfile(path) and not (path in class_path and os.path.isdir(path)):
            fail(f"no jar at {path}" if path == main_jar or not os.path.exists(path)
                 else f"--class-path {path}: neither a jar nor a folder")
        if path in class_path and os.path.isdir(path):
            check_class_folder(path)
    given = [os.path.normpath(os.path.abspath(g)) for g in ([main_jar] if main_jar else []) + class_path]
    folders = [g if os.path.isdir(g) else os.path.dirname(g) for g in given]

    def within(path):
        return any(path.startswith(f.rstrip("/") + "/") or os.path.realpath(path).startswith(
            os.path.realpath(f).rstrip("/") + "/") for f in folders)

    def visit(path):
        if path in seen:
            return
        seen.add(path)
        if not os.path.isdir(path) and modes.only_root_reads(os.stat(path)):
            root_only.append(modes.described(path))
        for entry, dependency in class_path_entries(path):
            if not os.path.isfile(dependency):
                skipped.append(f"{entry} (named by {path})")
                continue
            if dependency not in seen and not within(dependency):
                outside.append(f"{dependency} (named by {path})")
            visit(dependency)
        jars.append(Jar(path))

    for path in given:
        visit(path)
    if skipped:
        # java skips such an entry without a word; Debian's manifests name optional jars.
        listing = ": " + ", ".join(skipped) if verbose else " (--verbose lists them)"
        note(f"{len(skipped)} jar{'s' if len(skipped) > 1 else ''} that the manifests name "
             f"{'are' if len(skipped) > 1 else 'is'} not there and not bundled, as java skips them{listing}")
    if outside:
        # java loads them, so the program may need them; but a manifest could name any file here.
        note(f"{len(outside)} jar{'s' if len(outside) > 1 else ''} that the manifests name "
             f"{'lie' if len(outside) > 1 else 'lies'} outside the folders of the jars given, bundled as java "
             f"loads {'them' if len(outside) > 1 else 'it'}: " + ", ".join(outside))
    if root_only:
        note(f"{len(root_only)} jar{'s' if len(root_only) > 1 else ''} that only root may read here, bundled with "
             f"mode 0644 for every user where {'they are' if len(root_only) > 1 else 'it is'} installed: "
             + ", ".join(root_only))
    return jars


def _safe(relative):
    """A relative path with '/' whose characters a URL must escape are '_' (the VM does not undo escapes)."""
    return "/".join(re.sub(r"[^A-Za-z0-9._~+-]", "_", part) for part in relative.split(os.sep))


def linked_groups(jars):
    """The jars in groups that must keep their places relative to each other: a jar
    and each jar its manifest names by a relative URL."""
    group = {j.source: j.source for j in jars}

    def root(source):
        while group[source] != source:
            source = group[source]
        return source

    for jar in jars:
        for entry, path in class_path_entries(jar.source):
            relative = not urllib.parse.unquote(urllib.parse.urlsplit(entry).path).startswith("/")
            if relative and path in group:
                group[root(path)] = root(jar.source)
    groups = {}
    for jar in jars:
        groups.setdefault(root(jar.source), []).append(jar)
    return list(groups.values())


def spread(jars):
    """Places below jars/ for jars that share no folder but '/': each group of linked
    jars keeps its places relative to each other below the folder its jars share, so
    that every relative Class-Path still names the same jar; a group whose places
    another group has taken goes below a folder named after its own."""
    places = {}
    taken = set()
    for group in linked_groups(jars):
        common = os.path.commonpath([os.path.dirname(j.source) for j in group])
        relative = [_safe(os.path.relpath(j.source, common)) for j in group]
        base, prefix, number = _safe(os.path.basename(common)) or "root", "", 1
        while any((prefix + r).lower() in taken for r in relative):
            number += 1
            prefix = f"{base}/" if number == 2 else f"{base}-{number - 1}/"
        for jar, spot in zip(group, relative):
            places[jar.source] = "jars/" + prefix + spot
            taken.add((prefix + spot).lower())
    return [places[j.source] for j in jars]


def place_in_content(jars, content):
    """Keeps each jar that lies inside an --app-content path at its place there:
    `content` is [(path, name in the folder)]. A program that finds its home from
    its jar's location (lib/x.jar -> ..) finds the folder. Gives the other jars."""
    others = []
    for jar in jars:
        for path, name in content:
            for base, source in ((os.path.abspath(path), jar.source),
                                 (os.path.realpath(path), os.path.realpath(jar.source))):
                if source == base or source.startswith(base.rstrip("/") + "/"):
                    relative = os.path.relpath(source, base)
                    jar.place = name if relative == "." else name + "/" + relative.replace(os.sep, "/")
                    jar.in_content = True
                    break
            if jar.in_content:
                break
        else:
            others.append(jar)
    return others


def place(jars, reserved):
    """Gives each jar its place: jars keep their places relative to each other, below
    the folder they all share, but characters that a URL must escape become '_' (the
    VM does not undo escapes). Where a place would take a name the folder needs
    (the launcher, say), the jars all go below a folder of their own, jars/; so do
    jars that share no folder but '/' (see spread)."""
    if not jars:
        return
    common = os.path.commonpath([os.path.dirname(j.source) for j in jars])
    taken_names = {name.lower() for name in reserved}
    if common == os.sep:
        places = spread(jars)
    else:
        places = [_safe(os.path.relpath(jar.source, common)) for jar in jars]
        if any(p.split("/")[0].lower() in taken_names for p in places):
            places = ["jars/" + p for p in places]
    if places[0].startswith("jars/") and "jars" in taken_names:
        fail("the jars need a folder of their own in the application folder, and its name, jars, is taken")
    taken = set()
    for jar, spot in zip(jars, places):
        base, number = spot, 1
        while spot.lower() in taken:
            number += 1
            spot = f"{base[:-4]}-{number}.jar" if base.endswith(".jar") else f"{base}-{number}"
        taken.add(spot.lower())
        jar.place = spot


def check_main_class(jars, main_class):
    entry = main_class.replace(".", "/") + ".class"
    for jar in jars:
        if jar.folder:
            if os.path.isfile(os.path.join(jar.source, *entry.split("/"))):
                return
            continue
        with zipfile.ZipFile(jar.source) as z:
            if entry in z.namelist():
                return
    names = ", ".join(j.source for j in jars)
    fail(f"the main class {main_class} ({entry}) is in none of the jars: {names}")


def main_class(given, main_jar):
    """The main class in dotted form: as given, else the main jar's Main-Class."""
    if given:
        return given.replace("/", ".")
    named = manifest_attribute(main_jar, "Main-Class")
    if not named:
        fail(f"--main-class is needed: the manifest of {main_jar} names no Main-Class")
    return named.replace("/", ".")


def manifest_vm_options(main_jar, feature, packages=None):
    """The VM options that java -jar takes from the main jar's manifest. The
    feature release is None where it is not known (a shipped Windows runtime).
    packages(module) gives the packages of a module of the runtime, None for a
    module it lacks; java -jar skips an entry that names what the runtime lacks
    (JOSM's name macOS and JavaFX packages), where the VM, given it as an option,
    would warn on every start."""
    attributes = manifest(main_jar)
    options = []
    lacking = []
    for name, flag in (("add-exports", "--add-exports"), ("add-opens", "--add-opens")):
        # Java 8 has no modules, and its VM would refuse the option.
        if name not in attributes or (feature is not None and feature < 9):
            continue
        for target in attributes[name][1].split():
            module, _, package = target.partition("/")
            there = packages(module) if packages else None
            if packages and (there is None or package not in there):
                lacking.append(f"{attributes[name][0]}: {target}")
                continue
            options.append(f"{flag}={target}=ALL-UNNAMED")
    if lacking:
        note(f"{len(lacking)} manifest entr{'ies' if len(lacking) > 1 else 'y'} of {main_jar} name{'' if len(lacking) > 1 else 's'} "
             f"a module or package that the runtime lacks; skipped, as java -jar skips {'them' if len(lacking) > 1 else 'it'}: "
             + ", ".join(lacking))
    if "enable-native-access" in attributes:
        value = attributes["enable-native-access"][1]
        if value != "ALL-UNNAMED":
            fail(f"the manifest of {main_jar} has Enable-Native-Access: {value}; java takes only ALL-UNNAMED")
        # Older runtimes do not know the option and would refuse to start.
        if feature is None or feature >= 22:
            options.append("--enable-native-access=ALL-UNNAMED")
    if "launcher-agent-class" in attributes:
        name, value = attributes["launcher-agent-class"]
        note(f"the manifest of {main_jar} has {name}: {value}, which the java command handles and the launcher "
             "does not; the program starts without it")
    return options
