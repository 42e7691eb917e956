"""Runtimes from a distribution's public API (Adoptium's v3: Temurin), and runtime
archives as distributions publish them, kept unpacked in the user's cache:

  $XDG_CACHE_HOME/jarwick/runtimes/<sha256>/    an archive's top folder, unpacked
  $XDG_CACHE_HOME/jarwick/runtimes/asked/<key>  which archive an API answer named
                                                (its SHA-256), so that a later bundle
                                                needs no network

Every folder there is the user's own and writable by no one else. An archive is
downloaded to a temporary name, checked against the API's SHA-256, unpacked into
a temporary folder and renamed into place: a failure leaves nothing that a later
bundle would use."""

import hashlib
import http.client
import ipaddress
import json
import os
import re
import shutil
import stat
import sys
import tarfile
import tempfile
import urllib.error
import urllib.parse
import urllib.request
import zipfile

from . import scratch
from .messages import fail, note

API = "https://api.adoptium.net"
API_VARIABLE = "JARWICK_RUNTIME_API"
# The vendors whose API the bundle speaks: Adoptium's names them by the vendor
# parameter. The 32-bit Windows builds end with release 21.
VENDORS = {"temurin": {"vendor": "eclipse", "name": "Temurin", "last_x86": 21}}
ARCHIVES = (".tar.gz", ".tgz", ".zip")
RUNTIME_NAME = re.compile(r"(?:(?P<vendor>[A-Za-z][\w-]*):)?(?P<release>\d+)(?P<exact>(?:\.\d+)*(?:\+\d+)?)")
CHUNK = 1 << 20


class Request:
    """A runtime asked for by VENDOR:RELEASE: the vendor, the feature release and,
    for an exact version (21.0.5+11), the version."""

    def __init__(self, vendor, feature, version):
        self.vendor, self.feature, self.version = vendor, feature, version

    def __str__(self):
        return f"{self.vendor}:{self.version or self.feature}"


def parse(given):
    """The Request that --runtime names (temurin:21, temurin:21.0.5+11, 21), or None
    where it names a folder or an archive. A folder of that name is a folder, as
    before: --runtime 21 with a folder ./21 ships that folder."""
    if os.path.exists(given):
        return None
    found = RUNTIME_NAME.fullmatch(given)
    if not found:
        vendor = given.split(":", 1)[0]
        if ":" in given and "/" not in vendor and vendor.lower() not in VENDORS:
            fail(f"--runtime {given}: unknown runtime vendor {vendor} (known: {', '.join(VENDORS)}; "
                 "or give a runtime's folder or archive)")
        return None
    vendor = (found.group("vendor") or "temurin").lower()
    if vendor not in VENDORS:
        fail(f"--runtime {given}: unknown runtime vendor {vendor} (known: {', '.join(VENDORS)})")
    feature = int(found.group("release"))
    if feature < 11:
        fail(f"--runtime {given}: the bundle fetches releases 11 and later")
    exact = found.group("exact")
    if exact and "+" not in exact:
        # The vendor names a release by its version and build: jdk-21.0.5+11.
        fail(f"--runtime {given}: give an exact version with its build, as in {vendor}:21.0.5+11, or the "
             f"release alone ({vendor}:{feature}) for its newest update")
    return Request(vendor, feature, found.group("release") + exact if exact else None)


def check_target(request, os_name, arch, target):
    """A release the vendor builds no runtime of for the target stops the bundle before any work."""
    info = VENDORS[request.vendor]
    if arch == "x86-32" and request.feature > info["last_x86"]:
        fail(f"--runtime {request}: {info['name']} builds no 32-bit Windows runtime after release "
             f"{info['last_x86']}; give --runtime {request.vendor}:{info['last_x86']} for --target {target}")


def api_base(options):
    given = options.runtime_api or os.environ.get(API_VARIABLE) or API
    where = "--runtime-api" if options.runtime_api else (API_VARIABLE if os.environ.get(API_VARIABLE) else "")
    check_url(given, f"the runtime API {given}" + (f" ({where})" if where else ""))
    return given.rstrip("/")


def check_url(url, what):
    """Only https, or http to this machine (a test's server, a local mirror)."""
    parts = urllib.parse.urlsplit(url)
    if parts.scheme == "https" and parts.hostname:
        return
    if parts.scheme == "http" and parts.hostname and is_loopback(parts.hostname):
        return
    fail(f"{what}: only https addresses are taken (http only to this machine, 127.0.0.1 or localhost)")


def is_loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


class _Redirects(urllib.request.HTTPRedirectHandler):
    """A redirect is followed only where a first address would be taken (never https to http)."""

    def redirect_request(self, req, fp, code, msg, headers, newurl):
        check_url(newurl, f"a redirect to {newurl}")
        return super().redirect_request(req, fp, code, msg, headers, newurl)


_opener = urllib.request.build_opener(_Redirects)


def open_url(url, what):
    try:
        return _opener.open(urllib.request.Request(url, headers={"User-Agent": "jarwick"}), timeout=60)
    except urllib.error.HTTPError as e:
        fail(f"{what}: {url} answered HTTP {e.code} ({e.reason})")
    except (urllib.error.URLError, OSError, http.client.HTTPException) as e:
        reason = getattr(e, "reason", None) or getattr(e, "strerror", None) or e
        fail(f"{what}: cannot reach {url} ({reason})")


# Cache folders: the user's own.

def cache_base():
    base = os.environ.get("XDG_CACHE_HOME") or ""
    return base if os.path.isabs(base) else os.path.join(os.path.expanduser("~"), ".cache")


def own_folder(path):
    """`path` made (0700) where missing, and checked to be a folder of the user's,
    writable by no one else: another user could put a runtime there that the bundle
    would ship."""
    try:
        scratch.make_private(path)
    except OSError as e:
        fail(f"cannot make the runtime cache folder {path}: {e.strerror}")
    if not scratch.owned(path):
        fail(f"the runtime cache folder {path} is not a folder of your own that only you can write "
             "(make it so, or set XDG_CACHE_HOME)")
    return path


def cached(place):
    """Whether the cache has the runtime folder `place`; one that is not the user's own stops the bundle."""
    if not os.path.lexists(place):
        return False
    if not scratch.owned(place):
        fail(f"the runtime cache folder {place} is not a folder of your own that only you can write "
             "(remove it, and the bundle fetches or unpacks it again)")
    return True


def runtimes():
    base = cache_base()
    try:
        os.makedirs(base, 0o700, exist_ok=True)
    except OSError as e:
        fail(f"cannot make the cache folder {base}: {e.strerror}")
    return own_folder(os.path.join(own_folder(os.path.join(base, "jarwick")), "runtimes"))


# Unpacking, safely.

def unpack(archive, into, what):
    """The archive's one top folder, unpacked into the folder `into` (made here): no
    entry outside it, no absolute names, no link that leads out of it, no device files."""
    os.mkdir(into, 0o700)
    if zipfile.is_zipfile(archive):
        _unzip(archive, into, what)
    else:
        try:
            with tarfile.open(archive, "r:*") as tar:
                _untar(tar, into, what)
        except (tarfile.TarError, EOFError, OSError) as e:
            fail(f"{what}: not a readable .tar.gz or .zip archive ({e})")


def member_path(name, what):
    """The entry's name below the top folder, as parts; a bad name stops the bundle."""
    if "\\" in name or name.startswith("/") or re.match(r"[A-Za-z]:", name):
        fail(f"{what}: the entry {name} has an absolute name")
    parts = [p for p in name.split("/") if p not in ("", ".")]
    if ".." in parts:
        fail(f"{what}: the entry {name} leads out of the archive's folder")
    return parts


class _Tops:
    def __init__(self, what):
        self.what, self.top = what, None

    def strip(self, parts, name):
        if not parts:
            return []
        if self.top is None:
            self.top = parts[0]
        elif parts[0] != self.top:
            fail(f"{self.what}: more than one top folder ({self.top}/ and {parts[0]}/); a runtime's archive has one")
        return parts[1:]


def link_inside(parts, target, what, name):
    """That a link at `parts` (below the top folder) pointing at `target` stays in it."""
    if target.startswith("/") or "\\" in target:
        fail(f"{what}: the link {name} -> {target} leads out of the archive's folder")
    depth = len(parts) - 1
    for part in target.split("/"):
        if part == "..":
            depth -= 1
            if depth < 0:
                fail(f"{what}: the link {name} -> {target} leads out of the archive's folder")
        elif part not in ("", "."):
            depth += 1


def entry_path(into, parts, folder):
    """Where an entry of the archive goes below `into`, its folders made; None for the
    top folder itself and for a folder entry, which is made here."""
    if not parts:
        return None
    path = os.path.join(into, *parts)
    if folder:
        os.makedirs(path, 0o755, exist_ok=True)
        return None
    os.makedirs(os.path.dirname(path), 0o755, exist_ok=True)
    return path


def finish(links, tops, what):
    """The links, made last, so that no entry is written through a link."""
    for path, target in links:
        os.symlink(target, path)
    if tops.top is None:
        fail(f"{what}: the archive is empty")


def _untar(tar, into, what):
    tops = _Tops(what)
    links = []
    for member in tar:
        parts = tops.strip(member_path(member.name, what), member.name)
        if not (member.isfile() or member.isdir() or member.issym() or member.islnk()):
            fail(f"{what}: the entry {member.name} is a device or other special file")
        path = entry_path(into, parts, member.isdir())
        if path is None:
            continue
        if member.issym():
            link_inside(parts, member.linkname, what, member.name)
            links.append((path, member.linkname))
        elif member.islnk():
            source = tops.strip(member_path(member.linkname, what), member.linkname)
            target = os.path.join(into, *source)
            if not source or not os.path.isfile(target) or os.path.islink(target):
                fail(f"{what}: the hard link {member.name} names no file before it ({member.linkname})")
            shutil.copyfile(target, path)
            os.chmod(path, os.stat(target).st_mode & 0o755)
        else:
            with tar.extractfile(member) as data, open(path, "wb") as out:
                shutil.copyfileobj(data, out, CHUNK)
            os.chmod(path, (member.mode & 0o755) | 0o600)
    finish(links, tops, what)


def _unzip(archive, into, what):
    tops = _Tops(what)
    links = []
    try:
        with zipfile.ZipFile(archive) as z:
            for info in z.infolist():
                parts = tops.strip(member_path(info.filename, what), info.filename)
                mode = info.external_attr >> 16
                kind = stat.S_IFMT(mode) if info.create_system == 3 else 0
                if kind not in (0, stat.S_IFREG, stat.S_IFDIR, stat.S_IFLNK):
                    fail(f"{what}: the entry {info.filename} is a device or other special file")
                path = entry_path(into, parts, info.is_dir())
                if path is None:
                    continue
                if kind == stat.S_IFLNK:
                    target = z.read(info).decode("utf-8", "replace")
                    link_inside(parts, target, what, info.filename)
                    links.append((path, target))
                    continue
                with z.open(info) as data, open(path, "wb") as out:
                    shutil.copyfileobj(data, out, CHUNK)
                os.chmod(path, ((mode & 0o755) | 0o600) if kind else 0o644)
    except (zipfile.BadZipFile, OSError) as e:
        fail(f"{what}: not a readable .zip archive ({e})")
    finish(links, tops, what)


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(CHUNK), b""):
            digest.update(block)
    return digest.hexdigest()


def unpacked(archive, checksum, what):
    """The cache's folder of the archive whose SHA-256 is `checksum`, unpacked from
    `archive` where it is not there yet."""
    cache = runtimes()
    place = os.path.join(cache, checksum)
    if cached(place):
        return place
    # Locked while this run unpacks: what a killed run left goes now.
    scratch.clear_abandoned(cache, ".unpack-")
    stage = scratch.beside(cache, ".unpack-")
    try:
        unpack(archive, os.path.join(stage, "runtime"), what)
        os.rename(os.path.join(stage, "runtime"), place)
    finally:
        scratch.discard(stage)
    return place


def from_archive(path):
    """--runtime ARCHIVE: its top folder, unpacked into the cache (keyed by its SHA-256)."""
    return unpacked(path, sha256_of(path), f"--runtime {path}")


# The API.

def asked_key(request, os_name, arch, image):
    return re.sub(r"[^\w.+-]", "_", f"{request.vendor}-{request.version or request.feature}-{os_name}-{arch}-{image}")


def runtime(options, request, os_name, arch, image="jdk", missing_ok=False):
    """The cache's folder of the vendor's `image` (jdk, jre, jmods) of the release for
    the OS and architecture (Adoptium's names: linux/windows, x64/aarch64/x86-32),
    fetched where the cache lacks it or --refresh-runtime asks. None, where
    `missing_ok`, for an image the API has none of."""
    cache = runtimes()
    asked = own_folder(os.path.join(cache, "asked"))
    record = os.path.join(asked, asked_key(request, os_name, arch, image))
    if not options.refresh_runtime:
        try:
            with open(record) as f:
                checksum = f.read().strip()
        except OSError:
            checksum = None
        if checksum and re.fullmatch(r"[0-9a-f]{64}", checksum) and cached(os.path.join(cache, checksum)):
            return os.path.join(cache, checksum)
    package = ask(options, request, os_name, arch, image, missing_ok)
    if package is None:
        return None
    checksum = package["checksum"]
    place = os.path.join(cache, checksum)
    if not cached(place):  # an archive of that SHA-256 is the same, whoever asks
        what = f"the {image} of {request} for {os_name} {arch} ({package['name']})"
        downloads = own_folder(os.path.join(cache, "downloads"))
        scratch.clear_abandoned(downloads, ".download-")
        handle, partial = tempfile.mkstemp(prefix=".download-", dir=downloads)
        scratch.lock(partial)
        try:
            with os.fdopen(handle, "wb") as out:
                download(package["link"], out, package.get("size"), what)
            found = sha256_of(partial)
            if found != checksum:
                fail(f"{what}: the download's SHA-256 is {found}, the API says {checksum}; nothing was kept")
            unpacked(partial, checksum, what)
        finally:
            scratch.discard(partial)
    handle, partial = tempfile.mkstemp(prefix=".asked-", dir=asked)
    with os.fdopen(handle, "w") as f:
        f.write(checksum + "\n")
    os.replace(partial, record)
    return place


def ask(options, request, os_name, arch, image, missing_ok):
    """The API's package of the image: {name, link, checksum, size}."""
    base = api_base(options)
    info = VENDORS[request.vendor]
    query = {"os": os_name, "architecture": arch, "image_type": image}
    if request.version:
        name = urllib.parse.quote(f"jdk-{request.version}", safe="")
        url = f"{base}/v3/assets/release_name/{info['vendor']}/{name}?{urllib.parse.urlencode(query)}"
    else:
        query["vendor"] = info["vendor"]
        url = f"{base}/v3/assets/latest/{request.feature}/hotspot?{urllib.parse.urlencode(query)}"
    what = f"--runtime {request}"
    try:
        with _opener.open(urllib.request.Request(url, headers={"User-Agent": "jarwick"}), timeout=60) as answer:
            body = answer.read()
    except urllib.error.HTTPError as e:
        if e.code == 404 and missing_ok:
            return None
        if e.code == 404:
            fail(f"{what}: {info['name']} has no {image} of that release for {os_name} {arch} "
                 f"({url} answered HTTP 404)")
        fail(f"{what}: the runtime API answered HTTP {e.code} ({e.reason}) to {url}")
    except (urllib.error.URLError, OSError, http.client.HTTPException) as e:
        fail(f"{what}: cannot reach the runtime API at {base} ({getattr(e, 'reason', None) or e}); "
             f"set --runtime-api or {API_VARIABLE} to a mirror, or give the runtime's folder or archive")
    try:
        answer = json.loads(body)
    except ValueError:
        fail(f"{what}: the runtime API's answer to {url} is not JSON")
    # The latest assets are a list of {binary, release_name, version}; a release is one
    # object with its binaries (or a list of such).
    releases = answer if isinstance(answer, list) else [answer]
    binaries = []
    for release in releases:
        if not isinstance(release, dict):
            continue
        binaries += [b for b in release.get("binaries", []) if isinstance(b, dict)]
        if isinstance(release.get("binary"), dict):
            binaries.append(release["binary"])
    for binary in binaries:
        package = binary.get("package")
        if (binary.get("os") == os_name and binary.get("architecture") == arch
                and binary.get("image_type") == image and isinstance(package, dict)):
            checksum = str(package.get("checksum", "")).lower()
            link = package.get("link")
            if not re.fullmatch(r"[0-9a-f]{64}", checksum) or not isinstance(link, str):
                fail(f"{what}: the runtime API's answer to {url} gives no SHA-256 or link for the {image}")
            check_url(link, f"{what}: the download {link}")
            return {"name": str(package.get("name") or os.path.basename(link)), "link": link,
                    "checksum": checksum, "size": package.get("size")}
    if missing_ok:
        return None
    fail(f"{what}: {info['name']} has no {image} of that release for {os_name} {arch} (the API lists none)")


def download(link, out, size, what):
    """The file at `link` into `out`; progress on a terminal only."""
    shown = sys.stderr.isatty()
    if shown:
        note(f"downloading {what}")
    with open_url(link, f"cannot download {what}") as answer:
        done = 0
        total = size if isinstance(size, int) and size > 0 else None
        try:
            for block in iter(lambda: answer.read(CHUNK), b""):
                out.write(block)
                done += len(block)
                if shown:
                    sys.stderr.write(f"\r  {done >> 20} MB" + (f" of {total >> 20} MB" if total else ""))
                    sys.stderr.flush()
        except (OSError, http.client.HTTPException) as e:
            fail(f"cannot download {what}: {getattr(e, 'strerror', None) or e!r}")
        finally:
            if shown:
                sys.stderr.write("\n")
    if total is not None and done != total:
        fail(f"cannot download {what}: {done} of {total} bytes came")
