"""What the bundle reads of the jars, once per set of jars: jdeps's answer and the
names in the classes' constant pools, kept in the user's cache
($XDG_CACHE_HOME/jarwick/jdeps/) under a key of the jars' contents, so that the
next bundle of the same jars (another target, another output) skips the reading."""

import concurrent.futures
import hashlib
import json
import os
import stat
import tempfile
import zipfile
import zlib

from . import scratch
from .fetch import cache_base
from .messages import fail, note

# Bumped when what an entry holds changes, so that an old entry is not taken for a new one.
FORMAT = 1
PIECE = 1 << 20


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while piece := f.read(PIECE):
            h.update(piece)
    return h.hexdigest()


def fingerprints(paths):
    """(name, size, SHA-256) of each jar, read in parallel (hashlib lets go of the
    lock, so several big jars hash at once); None where one is a folder of classes,
    whose contents are not keyed."""
    if any(os.path.isdir(p) for p in paths):
        return None
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
            digests = list(pool.map(digest, paths))
        return [(os.path.basename(p), os.path.getsize(p), d) for p, d in zip(paths, digests)]
    except OSError as e:
        fail(f"cannot read the jar {e.filename}: {e.strerror}")


def folder():
    """The cache folder, made 0700 where missing; None where the cache cannot be made
    (a home that cannot be written), where the bundle reads the jars each time. One
    that is not the user's own stops the bundle: another user could answer for jdeps."""
    base = cache_base()
    try:
        os.makedirs(base, 0o700, exist_ok=True)
    except OSError:
        return None
    path = base
    for name in ("jarwick", "jdeps"):
        path = os.path.join(path, name)
        try:
            scratch.make_private(path)
        except OSError:
            return None
        if not scratch.owned(path):
            fail(f"the cache folder {path} is not a folder of your own that only you can write "
                 "(make it so, or set XDG_CACHE_HOME)")
    return path


def key(*parts):
    return hashlib.sha256(json.dumps([FORMAT, *parts], sort_keys=True).encode()).hexdigest()


def load(name):
    """The entry `name` of the cache, or None where it has none (or one that is not
    the user's own file, or not whole)."""
    where = folder()
    if where is None:
        return None
    path = os.path.join(where, name + ".json")
    try:
        found = os.lstat(path)
        if not stat.S_ISREG(found.st_mode) or found.st_uid != os.geteuid() or found.st_mode & 0o022:
            return None
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def keep(name, value):
    """Writes the entry whole or not at all: a bundle stopped halfway leaves no half entry."""
    where = folder()
    if where is None:
        return
    handle, partial = tempfile.mkstemp(prefix=".entry-", dir=where)
    try:
        with os.fdopen(handle, "w") as f:
            json.dump(value, f)
        os.replace(partial, os.path.join(where, name + ".json"))
    except OSError:
        try:
            os.unlink(partial)
        except OSError:
            pass


def cached(what, paths, extra, compute):
    """compute()'s answer for the jars at `paths`, from the cache where an earlier
    bundle of the same jars (and the same `extra`: the JDK's release, the options)
    kept it; else computed and kept. (answer, whether it came from the cache)."""
    prints = fingerprints(paths)
    if prints is None:
        return compute(), False
    name = f"{what}-{key(prints, extra)}"
    found = load(name)
    if isinstance(found, dict) and found.get("jars") == [list(p) for p in prints]:
        return found["answer"], True
    answer = compute()
    keep(name, {"jars": prints, "answer": answer})
    return answer, False


def class_pieces(path):
    """Each class of a jar or folder of classes (multi-release ones too), as an iterator
    of its bytes in pieces: a class that unpacks to more than it says (a zip bomb) is
    read no more at once than a piece."""
    def pieces(f):
        while piece := f.read(PIECE):
            yield piece

    if os.path.isdir(path):
        for top, _, files in os.walk(path):
            for name in files:
                if name.endswith(".class"):
                    try:
                        with open(os.path.join(top, name), "rb") as f:
                            yield pieces(f)
                    except OSError:
                        continue
        return
    try:
        with zipfile.ZipFile(path) as z:
            for info in z.infolist():
                if info.filename.endswith(".class") and not info.is_dir():
                    try:
                        with z.open(info) as f:
                            yield pieces(f)
                    except (zipfile.BadZipFile, zlib.error, EOFError, NotImplementedError, RuntimeError,
                            OSError):
                        continue  # jdeps's reading decides whether the jar is fit to ship
    except (zipfile.BadZipFile, OSError) as e:
        fail(f"cannot read the jar {path}: {e}")


def names_in(path, needles):
    """Of `needles` (bytes), those that the constant pool of a class of the jar holds:
    a class file keeps its class names (javax/tools/ToolProvider) and its strings
    (com.sun.tools.javac.Main, as Ant loads it by name) as plain UTF-8, so a search of
    the class's bytes finds both."""
    left = set(needles)
    found = set()
    overlap = max((len(n) for n in needles), default=1) - 1
    for class_file in class_pieces(path):
        tail = b""
        try:
            for piece in class_file:
                data = tail + piece
                for needle in [n for n in left if n in data]:
                    found.add(needle)
                    left.discard(needle)
                tail = data[-overlap:] if overlap else b""
        except (zipfile.BadZipFile, zlib.error, EOFError, OSError):
            continue
        if not left:
            break
    return found


def reached(paths, needles):
    """{needle: a jar whose classes name it} for the needles (text) that the jars name."""
    wanted = [n.encode() for n in needles]

    def scan(path):
        return path, sorted(n.decode() for n in names_in(path, wanted))

    found = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
        for path, names in pool.map(scan, paths):
            for name in names:
                found.setdefault(name, os.path.basename(path))
    return found


def cache_note():
    note(f"jdeps's answer for these jars comes from the cache ({os.path.join(cache_base(), 'jarwick', 'jdeps')}), "
         "as an earlier bundle of the same jars kept it")
