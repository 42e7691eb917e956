"""A release folder that grows (--repository DIR): each bundle adds its packages
and keeps the earlier ones. DIR is served as it is by a static web server:

  deb/<arch>/       a flat apt repository per Debian architecture (Packages,
                    Packages.gz, Release, InRelease, Release.gpg)
  rpm/              the .rpm packages, each signed, and repodata/ with repomd.xml.asc
  <target>/         the .tar.gz, .msi and .zip packages of each target
  <name>.gpg/.asc   the public key, binary for apt's Signed-By and armoured for rpm
  <name>.sources    apt's source (deb822), <name>.repo dnf's
  index.html        the download page; latest.json, the newest packages for programs
                    that look for updates themselves; releases.json, every file added

The folder is made anew beside DIR, from hard links to the files kept, and swapped
in at the end: a failed run leaves DIR as it was. The signing key lives only in a
keyring of the bundle's own, never in the caller's."""

import contextlib
import ctypes
import datetime
import fcntl
import functools
import gzip
import hashlib
import json
import os
import re
import shutil
import subprocess
import tempfile

from . import page, scratch, text, update
from .messages import fail, say
from .tools import require, run

STATE = "releases.json"
# The formats that go into a repository of their own; the others are files to download.
INDEXED = {"deb", "rpm"}


def tools(options):
    """What signing and indexing the release folder run."""
    if not options.repository:
        return []
    return ([("gpg", "gnupg")] + ([("apt-ftparchive", "apt-utils")] if "deb" in options.packages else [])
            + ([("createrepo_c", "createrepo-c"), ("rpmsign", "rpm")] if "rpm" in options.packages else []))


def check(options):
    """What can be known before the folder is made: the options, the tools, the key,
    and that each package is newer than the repository's latest of its kind."""
    if not options.repository:
        for attr, option in (("repository_url", "--repository-url"), ("signing_key", "--signing-key")):
            if getattr(options, attr) is not None:
                fail(f"{option} is for --repository, the release folder the packages are added to")
        if options.replace:
            fail("--replace is for --repository: it lets a package replace one of the same or a newer version")
        return
    if not options.packages:
        fail("--repository adds the bundle's packages to a release folder: give them with --package")
    if options.signing_key is None:
        fail("--repository needs --signing-key, an armoured secret key file or a key id in your gpg keyring: "
             "the repository is signed")
    text.check("--repository-url", options.repository_url, "the release page and the apt and dnf sources")
    text.check("--description", options.description, "the release page")
    if options.repository_url is not None and not re.fullmatch(r"https?://[^\s\"'<>]+", options.repository_url):
        fail(f"--repository-url {options.repository_url}: give the http:// or https:// address DIR is served at")
    require("gpg", "gnupg")
    if "deb" in options.packages:
        require("apt-ftparchive", "apt-utils")
    if "rpm" in options.packages:
        require("createrepo_c", "createrepo-c")
        require("rpmsign", "rpm")
    state = read_state(options)
    with Keyring(options.signing_key) as keyring:
        if state and state["key"] != keyring.fingerprint:
            fail(f"--signing-key {options.signing_key} is the key {keyring.fingerprint}; the repository "
                 f"{options.repository} is signed with {state['key']}: sign it with that key")
    check_update_key(options, state)
    check_versions(options, state)


def source_url(url):
    """The address as apt's and dnf's sources take it: apt reads `$(ARCH)` in it as the
    machine's architecture, dnf `$word` and `${word}` as its variables ($basearch, any of
    /etc/dnf/vars), so each `$` goes percent-encoded, which the server reads as the `$`
    of the address given."""
    return url.replace("$", "%24")


def apt_source(name, url):
    """apt's source (deb822) of the repository, as the page's commands and the .deb put it."""
    return "\n".join(["Types: deb", f"URIs: {source_url(url)}/deb/", "Suites: $(ARCH)/", f"Signed-By: {APT_KEY.format(name=name)}",
                      ""])


def dnf_repo(name, url):
    """dnf's repository file, as the page's commands and the .rpm put it."""
    return "\n".join([f"[{name}]", f"name={name}", f"baseurl={source_url(url)}/rpm/", "enabled=1", "gpgcheck=1",
                      "repo_gpgcheck=1", f"gpgkey={source_url(url)}/{name}.asc", ""])


def dnf_enrolment(options):
    """What an .rpm of a release folder ships so that installing it by hand enrols its
    repository as the page's commands do: {path: bytes}, or {} without --repository.
    dnf asks once to accept the key, which the file names by its address."""
    if not options.repository:
        return {}
    url = (options.repository_url or read_state(options)["url"]).rstrip("/")
    name = options.package_name
    return {f"/etc/yum.repos.d/{name}.repo": dnf_repo(name, url).encode()}


APT_KEY = "/etc/apt/keyrings/{name}.gpg"
APT_SOURCE = "/etc/apt/sources.list.d/{name}.sources"
_enrolment = {}


def apt_enrolment(options):
    """What a .deb of a release folder ships so that installing it by hand enrols its
    repository, as the page's commands do, byte for byte the same (so that dpkg finds
    the files of an enrolled machine its own): {path: bytes}, or {} without --repository."""
    if not options.repository:
        return {}
    if "files" not in _enrolment:
        state = read_state(options)
        url = (options.repository_url or state["url"]).rstrip("/")
        name = options.package_name
        with Keyring(options.signing_key) as keyring, tempfile.TemporaryDirectory(prefix="bundle-key-") as folder:
            key = os.path.join(folder, "key.gpg")
            keyring.export(key, armor=False)
            with open(key, "rb") as f:
                _enrolment["files"] = {APT_KEY.format(name=name): f.read(),
                                       APT_SOURCE.format(name=name): apt_source(name, url).encode()}
    return _enrolment["files"]


def check_update_key(options, state):
    """A folder whose update metadata is signed keeps its update key, and a Windows
    release into it signs the metadata anew (else installed copies never see it)."""
    signed = (state or {}).get("updateKey")
    given = options.update_key_blob and update.key_id(options.update_key_blob)
    if signed and given and signed != given:
        fail(f"--update-key {options.update_key} is not the key the release folder's {update.METADATA} is "
             f"signed with (SHA-256 of its public blob {signed})")
    if signed and not given and "msi" in options.packages:
        fail(f"--repository {options.repository} signs {update.METADATA} for installed copies: give --update-key "
             "too, so that they see this MSI")


def read_state(options):
    """The repository's record, or None for a new one; a folder that is no
    repository of this program is refused."""
    folder = options.repository
    if os.path.lexists(folder) and not os.path.isdir(folder):
        fail(f"--repository {folder} is not a folder")
    path = os.path.join(folder, STATE)
    if not os.path.isfile(path):
        if os.path.isdir(folder) and os.listdir(folder):
            fail(f"--repository {folder} is not empty and holds no {STATE}: it is no release folder made by "
                 "this tool; give a new or an empty folder")
        if options.repository_url is None:
            fail("a new repository needs --repository-url, the address it will be served at")
        return None
    try:
        with open(path) as f:
            state = json.load(f)
        name, files = state["name"], state["files"]
        state["key"], state["url"]
    except (OSError, ValueError, KeyError, TypeError) as e:
        fail(f"--repository {folder}: cannot read its {STATE} ({e})")
    if name != options.package_name:
        fail(f"--repository {folder} is the repository of {name}: give each program a repository of its own")
    for entry in files:
        if not os.path.isfile(os.path.join(folder, *entry["path"].split("/"))):
            fail(f"--repository {folder}: {entry['path']} is missing, which {STATE} lists; put it back, or take "
                 f"its entry out of {STATE}")
    return state


def check_versions(options, state):
    """A package is newer than the repository's latest of its format and target,
    unless --replace."""
    if not state or options.replace:
        return
    for format in options.packages:
        have = [e["version"] for e in state["files"] if e["format"] == format and e["target"] == options.target]
        if not have:
            continue
        latest = max(have, key=functools.cmp_to_key(lambda a, b: compare(format, a, b)))
        if compare(format, options.app_version, latest) <= 0:
            fail(f"--app-version {options.app_version} is not newer than {latest}, the repository's latest "
                 f"{format} for {options.target} (--replace puts it in all the same)")


def compare(format, a, b):
    if format == "rpm":
        out = run(["rpm", "--eval", f"%{{lua:print(rpm.vercmp({json.dumps(a)}, {json.dumps(b)}))}}"],
                  "could not compare rpm versions")
        return int(out.strip())
    if format == "msi":
        from .package import msi

        left, right = (tuple(int(n) for n in msi.version(v).split(".")) for v in (a, b))
        return (left > right) - (left < right)
    return debian_compare(a, b)


def debian_compare(a, b):
    """Debian's order of versions (epoch, upstream, revision), as dpkg has it."""
    def split(v):
        epoch, _, rest = v.partition(":") if ":" in v else ("0", "", v)
        upstream, _, revision = rest.rpartition("-") if "-" in rest else (rest, "", "0")
        return int(epoch or 0), upstream, revision

    def order(c):
        if c == "~":
            return -1
        if c.isalpha():
            return ord(c)
        return ord(c) + 256

    def part(x, y):
        while x or y:
            xs, ys = re.match(r"[^\d]*", x).group(), re.match(r"[^\d]*", y).group()
            for i in range(max(len(xs), len(ys))):
                cx, cy = (order(s[i]) if i < len(s) else 0 for s in (xs, ys))
                if cx != cy:
                    return (cx > cy) - (cx < cy)
            x, y = x[len(xs):], y[len(ys):]
            xd, yd = re.match(r"\d*", x).group(), re.match(r"\d*", y).group()
            nx, ny = int(xd or 0), int(yd or 0)
            if nx != ny:
                return (nx > ny) - (nx < ny)
            x, y = x[len(xd):], y[len(yd):]
        return 0

    (ea, ua, ra), (eb, ub, rb) = split(a), split(b)
    if ea != eb:
        return (ea > eb) - (ea < eb)
    return part(ua, ub) or part(ra, rb)


class Keyring:
    """The signing key in a keyring of its own, made for one run and removed after."""

    def __init__(self, given):
        self.given = given

    def __enter__(self):
        # In the run's own locked folder, which a later run clears (and stops its agent)
        # should this run be killed before __exit__.
        self.home = os.path.join(scratch.folder("keys"), scratch.KEYRING)
        os.mkdir(self.home, 0o700)
        try:
            self.load()
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        scratch.stop_agents(self.home)
        shutil.rmtree(self.home, ignore_errors=True)

    def gpg(self, *args, what, **kwargs):
        return run(["gpg", "--homedir", self.home, "--batch", "--quiet", "--no-tty", "--pinentry-mode", "error",
                    *args], what, **kwargs)

    def load(self):
        given = self.given
        if os.path.isfile(given):
            result = subprocess.run(["gpg", "--homedir", self.home, "--batch", "--import", given],
                                    capture_output=True, text=True)
            if result.returncode != 0:
                fail(f"--signing-key {given}: gpg cannot import it ({last_line(result.stderr)})")
        else:
            # A key id: its secret key copied out of the caller's keyring, which stays as it is.
            result = subprocess.run(["gpg", "--batch", "--armor", "--export-secret-keys", given],
                                    capture_output=True, text=True)
            if result.returncode != 0 or not result.stdout.strip():
                fail(f"--signing-key {given}: no file, nor a secret key in your gpg keyring by that id")
            copied = subprocess.run(["gpg", "--homedir", self.home, "--batch", "--import"], input=result.stdout,
                                    capture_output=True, text=True)
            if copied.returncode != 0:
                fail(f"--signing-key {given}: gpg cannot copy it ({last_line(copied.stderr)})")
        listing = self.gpg("--with-colons", "--list-secret-keys", what="could not read the signing key")
        keys = []
        last = None
        for line in listing.splitlines():
            fields = line.split(":")
            last = fields[0] if fields[0] in ("sec", "ssb") else last
            if fields[0] == "fpr" and last == "sec":
                keys.append(fields[9])
                last = None
        if len(keys) != 1:
            fail(f"--signing-key {given}: it holds {len(keys) or 'no'} secret key{'s' if len(keys) > 1 else ''}; "
                 "give one")
        self.fingerprint = keys[0]
        # A key that asks for a passphrase cannot sign unattended: say so now, not halfway.
        result = subprocess.run(["gpg", "--homedir", self.home, "--batch", "--no-tty", "--pinentry-mode", "error",
                                 "--local-user", self.fingerprint, "--detach-sign", "--output", "-"],
                                input=b"test", capture_output=True)
        if result.returncode != 0:
            fail(f"--signing-key {given}: gpg cannot sign with it unattended "
                 f"({last_line(result.stderr.decode(errors='replace'))}); give a key without a passphrase")

    def sign(self, path, clear=None, detached=None, armor=True):
        args = ["--local-user", self.fingerprint, "--digest-algo", "SHA256", "--yes"]
        if clear:
            self.gpg(*args, "--clearsign", "--output", clear, path, what=f"could not sign {path}")
        if detached:
            self.gpg(*args, *(["--armor"] if armor else []), "--detach-sign", "--output", detached, path,
                     what=f"could not sign {path}")

    def export(self, path, armor):
        self.gpg("--export", *(["--armor"] if armor else []), "--output", path, self.fingerprint,
                 what="could not export the public key")

    def sign_rpm(self, path):
        # rpm's own default names gpg2, which Debian's gnupg no longer has.
        run(["rpmsign", "--addsign", "--define", f"__gpg {shutil.which('gpg')}",
             "--define", f"_gpg_name {self.fingerprint}", "--define", f"_gpg_path {self.home}",
             "--define", "_gpg_sign_cmd_extra_args --batch --pinentry-mode error", path],
            f"could not sign {os.path.basename(path)}", env=dict(os.environ, GNUPGHOME=self.home))


def last_line(text):
    lines = [line for line in text.strip().splitlines() if line.strip()]
    return lines[-1].removeprefix("gpg: ") if lines else "no reason given"


def generated(name, signs_update=True):
    """The files of DIR that each run writes anew (relative paths, '/'); the update
    metadata only where the run has the update key to sign it."""
    return lambda relative: (
        relative in (STATE, "index.html", "latest.json", f"{name}.gpg", f"{name}.asc", f"{name}.sources",
                     f"{name}.repo")
        or (signs_update and relative in (update.METADATA, update.SIGNATURE))
        or re.fullmatch(r"deb/[^/]+/(Packages|Packages\.gz|Release|InRelease|Release\.gpg)", relative)
        or relative == "rpm/repodata" or relative.startswith("rpm/repodata/"))


def place_of(options, format, path):
    """Where a package goes in DIR, relative."""
    base = os.path.basename(path)
    if format == "deb":
        return f"deb/{options.platform.DEB_ARCH}/{base}"
    if format == "rpm":
        return f"rpm/{base}"
    return f"{options.target}/{base}"


@contextlib.contextmanager
def locked(folder):
    """One run at a time on a repository."""
    parent, base = os.path.split(folder)
    with open(os.path.join(parent, f".{base}.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def publish(options, made):
    """Adds the packages `made` (paths, in the order of options.packages) to the
    repository, made anew beside it and swapped in whole."""
    # A link to the folder stays a link: the folder it leads to is the one made anew.
    folder = os.path.realpath(options.repository)
    parent = os.path.dirname(folder)
    os.makedirs(parent, exist_ok=True)
    with locked(folder):
        state = read_state(options)  # again: another run may have added to it meanwhile
        check_update_key(options, state)
        check_versions(options, state)
        name = options.package_name
        state = state or {"name": name, "files": []}
        state["url"] = (options.repository_url or state["url"]).rstrip("/")
        if options.description:
            state["description"] = options.description
        if options.title is not None:
            state["title"] = options.title
        # Only the run that holds the lock makes one: any other is a killed run's.
        new = f".{os.path.basename(folder)}.new-"
        for leftover in sorted(os.listdir(parent)):
            if leftover.startswith(new):
                if leftover.endswith(".old") and not os.path.lexists(folder):
                    # Killed within swap's two renames: this is the repository itself.
                    os.rename(os.path.join(parent, leftover), folder)
                else:
                    scratch.remove(os.path.join(parent, leftover))
        stage = tempfile.mkdtemp(prefix=new, dir=parent)
        try:
            os.chmod(stage, 0o755)
            with Keyring(options.signing_key) as keyring:
                if state.get("key", keyring.fingerprint) != keyring.fingerprint:
                    fail(f"--signing-key {options.signing_key} is not the key the repository is signed with "
                         f"({state['key']})")
                state["key"] = keyring.fingerprint
                signs_update = options.update_key_blob is not None
                if signs_update:
                    state["updateKey"] = update.key_id(options.update_key_blob)
                if os.path.isdir(folder):
                    keep(folder, stage, generated(name, signs_update))
                added = []
                for format, path in zip(options.packages, made):
                    if format == "rpm":
                        keyring.sign_rpm(path)
                    relative = place_of(options, format, path)
                    target = os.path.join(stage, *relative.split("/"))
                    os.makedirs(os.path.dirname(target), exist_ok=True)
                    if os.path.lexists(target):
                        os.remove(target)  # a hard link to DIR's file: never written through
                    shutil.copyfile(path, target)
                    os.chmod(target, 0o644)
                    added.append({"version": options.app_version, "target": options.target, "format": format,
                                  "path": relative, "size": os.path.getsize(target), "sha256": sha256(target),
                                  "added": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")})
                    reach = getattr(options, "package_reach", {}).get(path)
                    if reach:
                        added[-1]["reach"] = reach
                replaced = {e["path"] for e in added}
                state["files"] = [e for e in state["files"] if e["path"] not in replaced] + added
                write_indexes(stage, state, keyring)
            write_files(stage, state)
            if signs_update:
                update.sign(stage, state, options.update_key, lambda a, b: compare("msi", a, b))
                for n in (update.METADATA, update.SIGNATURE):
                    os.chmod(os.path.join(stage, n), 0o644)
            swap(stage, folder)
        finally:
            shutil.rmtree(stage, ignore_errors=True)
    say(f"repository: {options.repository} ({name} {options.app_version} added)")


def keep(folder, stage, is_generated):
    """The files of DIR that this run does not write, hard-linked into the new copy."""
    for top, dirs, files in os.walk(folder):
        relative = os.path.relpath(top, folder)
        prefix = "" if relative == "." else relative.replace(os.sep, "/") + "/"
        dirs[:] = [d for d in dirs if not is_generated(prefix + d)]
        for d in dirs:
            os.makedirs(os.path.join(stage, *(prefix + d).split("/")), exist_ok=True)
        for n in files:
            if is_generated(prefix + n):
                continue
            source, target = os.path.join(top, n), os.path.join(stage, *(prefix + n).split("/"))
            if os.path.islink(source):
                os.symlink(os.readlink(source), target)
                continue
            try:
                os.link(source, target)
            except OSError:
                shutil.copy2(source, target)


def sha256(path):
    """The file's SHA-256, read in pieces (Python 3.9, Debian 11's, has no hashlib.file_digest)."""
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(1 << 20), b""):
            digest.update(piece)
    return digest.hexdigest()


def write_indexes(stage, state, keyring):
    name = state["name"]
    for arch in sorted({e["path"].split("/")[1] for e in state["files"] if e["format"] == "deb"}):
        apt_repository(os.path.join(stage, "deb", arch), name, arch, keyring)
    if any(e["format"] == "rpm" for e in state["files"]):
        rpm = os.path.join(stage, "rpm")
        run(["createrepo_c", "--quiet", "--general-compress-type", "gz", "--no-database", rpm],
            "could not make the rpm repository's metadata")
        repomd = os.path.join(rpm, "repodata", "repomd.xml")
        keyring.sign(repomd, detached=repomd + ".asc")
    keyring.export(os.path.join(stage, f"{name}.gpg"), armor=False)
    keyring.export(os.path.join(stage, f"{name}.asc"), armor=True)


def apt_repository(where, name, arch, keyring):
    """A flat repository: the packages' index and the signed Release beside them. The
    packages are named from deb/, the address the source gives, as apt fetches them."""
    packages = run(["apt-ftparchive", "packages", arch], "could not index the .deb packages (apt-ftparchive)",
                   cwd=os.path.dirname(where))
    with open(os.path.join(where, "Packages"), "w") as f:
        f.write(packages)
    with gzip.GzipFile(os.path.join(where, "Packages.gz"), "wb", 9, mtime=0) as f:
        f.write(packages.encode())
    fields = {"Origin": name, "Label": name, "Suite": arch, "Architectures": arch,
              "Description": f"{name} for {arch}"}
    settings = [f"-oAPT::FTPArchive::Release::{k}={v}" for k, v in fields.items()]
    release = run(["apt-ftparchive", *settings, "release", "."], "could not write the apt Release file",
                  cwd=where)
    path = os.path.join(where, "Release")
    with open(path, "w") as f:
        f.write(release)
    keyring.sign(path, clear=os.path.join(where, "InRelease"), detached=path + ".gpg")


def write_files(stage, state):
    name, url = state["name"], state["url"]
    files = state["files"]

    def write(relative, text):
        with open(os.path.join(stage, relative), "w") as f:
            f.write(text)

    if any(e["format"] == "deb" for e in files):
        write(f"{name}.sources", apt_source(name, url))
    if any(e["format"] == "rpm" for e in files):
        write(f"{name}.repo", dnf_repo(name, url))
    write("latest.json", json.dumps(page.latest(state, compare), indent=2) + "\n")
    write("index.html", page.html_page(state, compare))
    write(STATE, json.dumps(state, indent=2) + "\n")
    # Readable by the web server whatever the umask; the files kept are DIR's own
    # (hard links), whose modes are left alone.
    is_generated = generated(name, signs_update=False)  # update.json, where signed, is made after
    for top, dirs, names in os.walk(stage):
        relative = os.path.relpath(top, stage)
        prefix = "" if relative == "." else relative.replace(os.sep, "/") + "/"
        for n in dirs:
            os.chmod(os.path.join(top, n), 0o755)
        for n in names:
            if is_generated(prefix + n):
                os.chmod(os.path.join(top, n), 0o644)


RENAME_EXCHANGE = 2


def swap(stage, folder):
    """The new copy takes DIR's place in one step where the system can (renameat2's
    exchange), so that a server never finds DIR missing; the old copy goes."""
    if not os.path.isdir(folder):
        os.rename(stage, folder)
        return
    libc = ctypes.CDLL(None, use_errno=True)
    exchange = getattr(libc, "renameat2", None)
    AT_FDCWD = -100
    if exchange is not None and exchange(AT_FDCWD, stage.encode(), AT_FDCWD, folder.encode(), RENAME_EXCHANGE) == 0:
        shutil.rmtree(stage)  # now the old copy
        return
    old = stage + ".old"
    os.rename(folder, old)
    os.rename(stage, folder)
    shutil.rmtree(old, ignore_errors=True)
