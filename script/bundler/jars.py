"""The application's jars: what their manifests say, which jars they name, and
where each goes in the folder."""

import os
import re
import urllib.parse
import zipfile

from .messages import fail, note

def manifest(jar):
    """The main section of a jar's manifest: {lower-case name: (name, value)}.
    Names are read without regard to case, as java reads them."""
    try:
        with zipfile.ZipFile(jar) as z:
            try:
                data = z.read("META-INF/MANIFEST.MF")
            except KeyError:
                return {}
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
    def __init__(self, source):
        self.source = source  # absolute path as the class loader sees it (links not resolved)
        self.place = None     # path in the application folder, with '/'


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

    def visit(path):
        if path in seen:
            return
        seen.add(path)
        for entry, dependency in class_path_entries(path):
            if not os.path.isfile(dependency):
                skipped.append(f"{entry} (named by {path})")
                continue
            visit(dependency)
        jars.append(Jar(path))

    for given in ([main_jar] if main_jar else []) + class_path:
        if not os.path.isfile(given):
            fail(f"no jar at {given}")
        visit(os.path.normpath(os.path.abspath(given)))
    if skipped:
        # java skips such an entry without a word; Debian's manifests name optional jars.
        listing = ": " + ", ".join(skipped) if verbose else " (--verbose lists them)"
        note(f"{len(skipped)} jar{'s' if len(skipped) > 1 else ''} that the manifests name "
             f"{'are' if len(skipped) > 1 else 'is'} not there and not bundled, as java skips them{listing}")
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
