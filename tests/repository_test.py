#!/usr/bin/env python3
"""The release folder (--repository): two releases of a program bundled into it
and served on 127.0.0.1; Debian 11 and 12 roots enrolled with the download page's
own commands install the first with apt, run it, and upgrade to the second; dnf
does the same with the rpm repository; a changed index is refused by both. The
folder's own rules (a newer version, one key, all or nothing) and its page, with
an arm64 .deb and Windows files added, checked against the files."""

import hashlib
import html.parser
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

import common
from portable_test import tool

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUNDLE = os.path.join(SOURCE, "script", "bundle")
PROBE_JAR = os.environ.get("PROBE_JAR")
# A runtime that runs on Debian 11's glibc 2.31 (Debian's OpenJDK 17 needs 2.34).
TEMURIN = os.environ.get("TEMURIN_HOME", "/usr/lib/jvm/temurin-25-jdk-amd64")

sys.path.insert(0, os.path.join(SOURCE, "script"))
from bundler import options as bundle_options, repository  # noqa: E402
from bundler.messages import Failure  # noqa: E402

RELEASES = None


def tree(folder):
    """Every file of a folder with its content's hash, and every folder."""
    found = {}
    for top, dirs, files in os.walk(folder):
        for d in dirs:
            found[os.path.relpath(os.path.join(top, d), folder) + "/"] = None
        for n in files:
            if not os.path.isfile(os.path.join(top, n)):  # gpg-agent's sockets
                continue
            with open(os.path.join(top, n), "rb") as f:
                found[os.path.relpath(os.path.join(top, n), folder)] = hashlib.sha256(f.read()).hexdigest()
    return found


class Server(common.WebServer):
    """A static web server on 127.0.0.1 for the folder that `serve` was given last,
    stopped once the module's tests have run."""

    def __init__(self):
        super().__init__(None, unittest.addModuleCleanup)
        self.url += "/hi"

    def serve(self, folder):
        """`folder` at /hi/."""
        site = tempfile.mkdtemp(prefix="site-", dir=os.path.dirname(folder))
        os.symlink(folder, os.path.join(site, "hi"))
        self.folder = site


class Releases:
    """The key, the server, and the repository after the first release (v1) and
    after the second (v2), each bundled with --repository."""

    def __init__(self):
        self.work = tempfile.mkdtemp(prefix="repository-test-")
        self.gnupg = os.path.join(self.work, "gnupg")
        try:
            self.make()
        except BaseException:
            self.remove()
            raise

    def remove(self):
        for home in (self.gnupg, os.path.join(self.work, "other-gnupg")):
            subprocess.run(["gpgconf", "--homedir", home, "--kill", "gpg-agent"], capture_output=True)
        shutil.rmtree(self.work, ignore_errors=True)

    def make(self):
        os.mkdir(self.gnupg, 0o700)
        self.env = dict(os.environ, GNUPGHOME=self.gnupg, LANG="C.UTF-8")
        tool(["gpg", "--batch", "--passphrase", "", "--quick-gen-key", "Hi Releases <hi@example.com>", "rsa2048",
              "sign", "never"], "gpg --quick-gen-key", env=self.env)
        listing = tool(["gpg", "--batch", "--with-colons", "--list-secret-keys"], "gpg --list-secret-keys",
                       env=self.env)
        self.fingerprint = re.search(r"^fpr:+([0-9A-F]{40}):", listing, re.M).group(1)
        self.key = os.path.join(self.work, "key.asc")
        with open(self.key, "w") as f:
            f.write(tool(["gpg", "--batch", "--armor", "--export-secret-keys"], "gpg --export-secret-keys",
                         env=self.env))
        self.server = Server()
        self.repo = os.path.join(self.work, "repo")
        # The first release from a key file, for a new repository.
        self.bundle("1.0.0", "--signing-key", self.key, "--repository-url", self.server.url)
        self.v1 = os.path.join(self.work, "v1")
        tool(["cp", "-al", self.repo, self.v1], "cp -al")
        # The second by the key's id in the caller's keyring, which stays as it was.
        keyring = self.keyring()
        self.bundle("1.0.1", "--signing-key", self.fingerprint, "--title", "Hi & Co")
        self.keyring_kept = keyring == self.keyring()
        self.v2 = self.repo

    def keyring(self):
        return {n: h for n, h in tree(self.gnupg).items() if n.startswith(("pubring", "private-keys", "trustdb"))}

    def bundle(self, version, *options):
        tool([sys.executable, BUNDLE, "--jdk", TEMURIN, "--jar", PROBE_JAR, "--main-class", "probe.Main",
              "--name", "hi", "--app-version", version, "--argument", f"release-{version}",
              "--description", "prints what it was started with", "--output", os.path.join(self.work, version, "hi"),
              "--package", "deb", "--package", "rpm", "--repository", self.repo, *options],
             f"script/bundle {version}", env=self.env)

    def tampered(self, name, change):
        """A copy of the second release's folder with one file changed after signing."""
        copy = os.path.join(self.work, name)
        if not os.path.isdir(copy):
            shutil.copytree(self.v2, copy)
            change(copy)
        return copy


def with_releases(cls):
    """Makes the two releases, once, before `cls` runs; skips it where they cannot
    be made. Other classes (VersionOrder) run without them."""
    def set_up(klass):
        global RELEASES
        if os.getuid() != 0:
            raise unittest.SkipTest("the roots need root (debootstrap, mount, chroot)")
        if not os.path.isfile(os.path.join(TEMURIN, "bin", "jlink")):
            raise unittest.SkipTest(f"no Temurin JDK at {TEMURIN}: the roots need a runtime that runs on glibc 2.31")
        if RELEASES is None:
            RELEASES = Releases()
        if own:
            own.__func__(klass)
    own = cls.__dict__.get("setUpClass")
    cls.setUpClass = classmethod(set_up)
    return cls


def tearDownModule():
    if RELEASES:
        RELEASES.remove()


class PageCommands(html.parser.HTMLParser):
    """The command blocks of the page, by what they are for; links; file entries."""

    def __init__(self, text):
        super().__init__()
        self.commands, self.links, self.entries, self.scripts = {}, [], [], 0
        self._in = None
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "script":
            self.scripts += 1
        if tag == "pre" and "commands" in attrs.get("class", ""):
            self._in = ("commands", attrs["data-for"])
            self.commands[attrs["data-for"]] = ""
        if tag == "a":
            self.links.append(attrs["href"])
            if attrs.get("class") == "file":
                self.entries.append({"href": attrs["href"]})
        if tag == "span" and attrs.get("class") == "size":
            self.entries[-1]["size"] = int(attrs["data-bytes"])
        if tag == "code" and attrs.get("class") == "sha256":
            self._in = ("sha256", None)

    def handle_endtag(self, tag):
        if tag in ("pre", "code") and self._in and self._in[0] == ("commands" if tag == "pre" else "sha256"):
            self._in = None

    def handle_data(self, data):
        if self._in and self._in[0] == "commands":
            self.commands[self._in[1]] += data
        elif self._in and self._in[0] == "sha256":
            self.entries[-1]["sha256"] = data


def page(folder):
    with open(os.path.join(folder, "index.html")) as f:
        return PageCommands(f.read())


def as_root(line):
    """A page's command as root runs it: without sudo."""
    return line.replace("sudo ", "")


def tamper_packages(folder):
    """Packages and Packages.gz with one field changed, the signed Release as it was."""
    index = os.path.join(folder, "deb", "amd64", "Packages")
    with open(index) as f:
        text = f.read()
    with open(index, "w") as f:
        f.write(text.replace("Priority: optional", "Priority: required"))
    tool(["gzip", "-9nkf", index], "gzip")


def tamper_repomd(folder):
    repomd = os.path.join(folder, "rpm", "repodata", "repomd.xml")
    with open(repomd) as f:
        text = f.read()
    with open(repomd, "w") as f:
        f.write(text.replace("<revision>", "<revision>1"))


@with_releases
class Apt(unittest.TestCase):
    def enrol_install_upgrade(self, codename):
        root = common.Root(self, codename, dir=RELEASES.work)
        server = RELEASES.server
        # The test answers yes for the person at the keyboard. Only the test's repository is
        # known: the root's mirror (the release test's) would let apt-get upgrade reach further.
        root.ok(self, "echo 'APT::Get::Assume-Yes \"true\";' > /etc/apt/apt.conf.d/90yes && "
                      ": > /etc/apt/sources.list && rm -f /etc/apt/sources.list.d/*")
        server.serve(RELEASES.v1)
        for line in page(RELEASES.v1).commands["apt"].splitlines():
            root.ok(self, as_root(line))
        self.assertIn("arg 0: release-1.0.0\n", root.ok(self, "cd /tmp && hi"))
        server.serve(RELEASES.v2)
        root.ok(self, "apt-get update && apt-get upgrade")
        self.assertIn("arg 0: release-1.0.1\n", root.ok(self, "cd /tmp && hi"))
        self.assertEqual(root.ok(self, "dpkg-query -W -f '${Version}' hi"), "1.0.1")
        # A machine that reads the indexes anew refuses the changed one.
        server.serve(RELEASES.tampered("tampered-packages", tamper_packages))
        status, out = root.sh("rm -rf /var/lib/apt/lists/* && apt-get update")
        self.assertNotEqual(status, 0, out)
        self.assertRegex(out, r"Hash Sum mismatch|unexpected size")

    def test_debian12_a_downloaded_deb_enrols_its_repository_and_upgrades(self):
        root = common.Root(self, "bookworm", dir=RELEASES.work)
        server = RELEASES.server
        root.ok(self, "echo 'APT::Get::Assume-Yes \"true\";' > /etc/apt/apt.conf.d/90yes && "
                      ": > /etc/apt/sources.list && rm -f /etc/apt/sources.list.d/*")
        with open(os.path.join(RELEASES.v1, "releases.json")) as f:
            deb = next(e["path"] for e in json.load(f)["files"] if e["format"] == "deb")
        root.ok(self, f'cp {shlex.quote(os.path.join(RELEASES.v1, deb))} "$ROOT/root/hi.deb"', where="host")
        # The page's file alone, installed by hand: no enrolment before.
        server.serve(RELEASES.v1)
        root.ok(self, "apt-get install /root/hi.deb")
        self.assertEqual(root.ok(self, "cat /etc/apt/sources.list.d/hi.sources"),
                         f"Types: deb\nURIs: {server.url}/deb/\nSuites: $(ARCH)/\n"
                         "Signed-By: /etc/apt/keyrings/hi.gpg\n")
        server.serve(RELEASES.v2)
        root.ok(self, "apt-get update && apt-get upgrade")
        self.assertIn("arg 0: release-1.0.1\n", root.ok(self, "cd /tmp && hi"))
        # Removed, it takes the repository with it; installed again, it brings it back.
        gone = "for f in /etc/apt/sources.list.d/hi.sources /etc/apt/keyrings/hi.gpg; do [ -e $f ] || echo $f gone; done"
        root.ok(self, "apt-get remove hi")
        self.assertEqual(root.ok(self, gone), "/etc/apt/sources.list.d/hi.sources gone\n/etc/apt/keyrings/hi.gpg gone\n")
        root.ok(self, "dpkg -i /root/hi.deb")
        self.assertEqual(root.ok(self, gone), "")
        self.assertEqual(root.ok(self, "dpkg-query -W -f '${Conffiles}' hi").split()[::2],
                         ["/etc/apt/keyrings/hi.gpg", "/etc/apt/sources.list.d/hi.sources"])

    def test_debian11_enrols_installs_and_upgrades(self):
        self.enrol_install_upgrade("bullseye")

    def test_debian12_enrols_installs_and_upgrades(self):
        self.enrol_install_upgrade("bookworm")


@with_releases
class Dnf(unittest.TestCase):
    """dnf --installroot on the Debian 11 root: its glibc runs the program, and a stub
    package provides the libraries the .rpm asks for (the root's own are dpkg's)."""

    def test_the_rpm_ships_the_repository_file_that_the_page_fetches(self):
        with open(os.path.join(RELEASES.v1, "releases.json")) as f:
            rpm = os.path.join(RELEASES.v1, next(e["path"] for e in json.load(f)["files"] if e["format"] == "rpm"))
        listed = subprocess.run(["rpm", "-qp", "--configfiles", rpm], capture_output=True, text=True)
        self.assertEqual(listed.stdout, "/etc/yum.repos.d/hi.repo\n", listed.stderr)
        payload = subprocess.run(["rpm2cpio", rpm], capture_output=True, check=True).stdout
        with open(os.path.join(RELEASES.v1, "hi.repo"), "rb") as f:
            self.assertIn(f.read(), payload)

    def test_enrols_installs_upgrades_and_refuses_a_changed_index(self):
        if not shutil.which("dnf"):
            self.skipTest("dnf is not installed (Debian package dnf)")
        stub = self.stub_repository()
        root = common.Root(self, "bullseye", dir=RELEASES.work)
        root.ok(self, "mkdir -p /etc/yum.repos.d && "
                      f"printf '[stub]\\nname=stub\\nbaseurl=file://{stub}\\ngpgcheck=0\\n' "
                      "> /etc/yum.repos.d/stub.repo")
        dnf = ('dnf --installroot="$ROOT" --releasever=11 -y --setopt=install_weak_deps=False '
               '--setopt=skip_if_unavailable=False ')
        server = RELEASES.server
        server.serve(RELEASES.v1)
        for line in page(RELEASES.v1).commands["dnf"].splitlines():
            line = as_root(line)
            if line.startswith("dnf "):
                root.ok(self, dnf + line[4:] + " stub", where="host")
            else:
                root.ok(self, line)
        self.assertIn("arg 0: release-1.0.0\n", root.ok(self, "cd /tmp && hi"))
        server.serve(RELEASES.v2)
        root.ok(self, dnf + "--refresh upgrade", where="host")
        self.assertIn("arg 0: release-1.0.1\n", root.ok(self, "cd /tmp && hi"))
        server.serve(RELEASES.tampered("tampered-repomd", tamper_repomd))
        status, out = root.run(["/bin/sh", "-ec", dnf + "--refresh --disablerepo=stub makecache"], where="host")
        self.assertNotEqual(status, 0, out)
        self.assertRegex(out, r"(?i)signature")

    def stub_repository(self):
        """A package that provides what the program's .rpm requires of the system."""
        rpm = os.path.join(RELEASES.v2, "rpm", "hi-1.0.1-1.x86_64.rpm")
        needs = [n for n in tool(["rpm", "-qpR", rpm], "rpm -qpR").splitlines() if not n.startswith("rpmlib(")]
        work = tempfile.mkdtemp(prefix="stub-", dir=RELEASES.work)
        recipe = os.path.join(work, "stub.spec")
        with open(recipe, "w") as f:
            f.write("\n".join([f"%define _topdir {work}", "%define _rpmdir %{_topdir}/repo",
                               "Name: stub", "Version: 1", "Release: 1", "Summary: stub", "License: none",
                               "BuildArch: noarch", *(f"Provides: {n}" for n in needs),
                               "%description", "stub", "%files", ""]))
        tool(["rpmbuild", "-bb", "--quiet", recipe], "rpmbuild")
        tool(["createrepo_c", "--quiet", os.path.join(work, "repo")], "createrepo_c")
        return os.path.join(work, "repo")


class VersionOrder(unittest.TestCase):
    def test_debian_order_as_dpkg_has_it(self):
        pairs = [("1.0~rc1", "1.0"), ("1.10", "1.9"), ("1:0.1", "2.0"), ("1.0-2", "1.0-10"), ("1.0a", "1.0"),
                 ("1.0", "1.0.0"), ("1.0+b1", "1.0"), ("2.0", "2.0"), ("1.0-1~bpo1", "1.0-1"), ("0.9.a", "0.9.1")]
        for a, b in pairs:
            with self.subTest(f"{a} {b}"):
                dpkg = [op for op in ("lt", "eq", "gt")
                        if subprocess.run(["dpkg", "--compare-versions", a, op, b]).returncode == 0]
                self.assertEqual([{-1: "lt", 0: "eq", 1: "gt"}[repository.debian_compare(a, b)]], dpkg)


def options_for(folder, target, version, formats, replace=False):
    options = bundle_options.parser().parse_args([], namespace=bundle_options.Options())  # every default
    options.name = "hi.exe" if target.startswith("windows") else "hi"
    options.target, options.app_version, options.packages = target, version, formats
    options.repository, options.signing_key, options.replace = folder, RELEASES.key, replace
    return options


def publish(folder, target, version, files, replace=False):
    options = options_for(folder, target, version, list(files), replace)
    repository.check(options)
    repository.publish(options, list(files.values()))


@with_releases
class Folder(unittest.TestCase):
    """The folder's rules and its page, on copies of the second release's folder
    with further files added directly: an arm64 .deb and Windows files."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="folder-", dir=RELEASES.work)
        control = os.path.join(cls.work, "arm64", "DEBIAN")
        os.makedirs(control)
        with open(os.path.join(control, "control"), "w") as f:
            f.write("Package: hi\nVersion: 1.0.1\nArchitecture: arm64\nMaintainer: hi <hi@example.com>\n"
                    "Description: prints what it was started with\n")
        cls.arm64_deb = os.path.join(cls.work, "hi_1.0.1_arm64.deb")
        tool(["dpkg-deb", "--root-owner-group", "--build", os.path.dirname(control), cls.arm64_deb], "dpkg-deb")
        cls.msi = os.path.join(cls.work, "hi-1.0.1.msi")
        with open(cls.msi, "wb") as f:
            f.write(b"an installer" * 1000)
        cls.zip = os.path.join(cls.work, "hi-1.0.1.zip")
        with zipfile.ZipFile(cls.zip, "w") as z:
            z.writestr("hi-1.0.1/hi.exe", b"MZ")
        cls.full = cls.copy("full")
        publish(cls.full, "linux-arm64", "1.0.1", {"deb": cls.arm64_deb})
        publish(cls.full, "windows-x64", "1.0.1", {"msi": cls.msi, "zip": cls.zip})

    @classmethod
    def copy(cls, name):
        path = os.path.join(cls.work, name)
        tool(["cp", "-al", RELEASES.v2, path], "cp -al")
        return path

    def test_arm64_deb_is_in_the_arm64_index_only(self):
        def listed(arch):
            with open(os.path.join(self.full, "deb", arch, "Packages")) as f:
                return re.findall(r"^Filename: (.*)\nSize", f.read(), re.M)
        self.assertEqual(listed("arm64"), ["arm64/hi_1.0.1_arm64.deb"])
        self.assertEqual(listed("amd64"), ["amd64/hi_1.0.0_amd64.deb", "amd64/hi_1.0.1_amd64.deb"])
        with open(os.path.join(self.full, "deb", "arm64", "Release")) as f:
            self.assertIn("Architectures: arm64\n", f.read())
        # Signed by the repository's key, whose public half the folder holds.
        for arch in ("amd64", "arm64"):
            where = os.path.join(self.full, "deb", arch)
            tool(["gpgv", "--keyring", os.path.join(self.full, "hi.gpg"), os.path.join(where, "InRelease")], "gpgv")
            tool(["gpgv", "--keyring", os.path.join(self.full, "hi.gpg"), os.path.join(where, "Release.gpg"),
                  os.path.join(where, "Release")], "gpgv")

    def test_page_and_latest_json_name_the_files_as_they_are(self):
        found = page(self.full)
        self.assertEqual(found.scripts, 0)
        for link in found.links:
            self.assertTrue(os.path.isfile(os.path.join(self.full, link)), link)
        packages = {os.path.relpath(os.path.join(top, n), self.full) for top, _, names in os.walk(self.full)
                    for n in names if n.endswith((".deb", ".rpm", ".msi", ".zip", ".tar.gz"))}
        self.assertEqual(sorted(e["href"] for e in found.entries), sorted(packages))
        for entry in found.entries:
            path = os.path.join(self.full, entry["href"])
            with open(path, "rb") as f:
                self.assertEqual((entry["size"], entry["sha256"]),
                                 (os.path.getsize(path), hashlib.sha256(f.read()).hexdigest()), entry["href"])
        with open(os.path.join(self.full, "latest.json")) as f:
            latest = json.load(f)
        self.assertEqual((latest["name"], latest["version"]), ("hi", "1.0.1"))
        self.assertEqual({t: sorted(p["packages"]) for t, p in latest["platforms"].items()},
                         {"linux-x64": ["deb", "rpm"], "linux-arm64": ["deb"], "windows-x64": ["msi", "zip"]})
        for platform in latest["platforms"].values():
            for package in platform["packages"].values():
                self.assertTrue(package["url"].startswith(RELEASES.server.url + "/"))
                path = os.path.join(self.full, package["url"][len(RELEASES.server.url) + 1:])
                with open(path, "rb") as f:
                    self.assertEqual(package["sha256"], hashlib.sha256(f.read()).hexdigest())
        # The newest first, the earlier below it; the Windows note.
        with open(os.path.join(self.full, "index.html")) as f:
            text = f.read()
        self.assertLess(text.index("hi_1.0.1_amd64.deb"), text.index("Earlier versions"))
        self.assertLess(text.index("Earlier versions"), text.index("hi_1.0.0_amd64.deb"))
        self.assertIn("upgrades the installed one in place", text)
        # A .deb that script/bundle made says where it runs, at least where its Depends names libc6;
        # the Windows packages say nothing.
        for target, platform in latest["platforms"].items():
            for format, package in platform["packages"].items():
                if target.startswith("windows"):
                    self.assertNotIn("reach", package)
                elif format == "deb" and target == "linux-x64":
                    path = os.path.join(self.full, package["url"][len(RELEASES.server.url) + 1:])
                    depends = tool(["dpkg-deb", "-f", path, "Depends"], "dpkg-deb -f")
                    glibc = re.search(r"libc6 \(>= (\d+\.\d+)", depends).group(1)
                    self.assertEqual(package["reach"]["glibc"], glibc, package["url"])
                    self.assertIn(f'<span class="reach" data-glibc="{glibc}">runs on glibc {glibc} or newer', text)
        # The second release's --title, kept by the later runs that give none.
        self.assertIn("<title>Hi &amp; Co 1.0.1: downloads</title>", text)
        self.assertIn("<h1>Hi &amp; Co</h1>", text)

    def test_sources_and_repo_files(self):
        with open(os.path.join(RELEASES.v2, "hi.sources")) as f:
            self.assertEqual(f.read(), f"Types: deb\nURIs: {RELEASES.server.url}/deb/\nSuites: $(ARCH)/\n"
                                       "Signed-By: /etc/apt/keyrings/hi.gpg\n")
        with open(os.path.join(RELEASES.v2, "hi.repo")) as f:
            text = f.read()
        for line in ("gpgcheck=1", "repo_gpgcheck=1", f"baseurl={RELEASES.server.url}/rpm/",
                     f"gpgkey={RELEASES.server.url}/hi.asc"):
            self.assertIn(line + "\n", text)
        # Each .rpm signed with the repository's key.
        for version in ("1.0.0", "1.0.1"):
            out = tool(["rpm", "-qpi", os.path.join(RELEASES.v2, "rpm", f"hi-{version}-1.x86_64.rpm")], "rpm -qpi")
            self.assertRegex(out, rf"(?m)^Signature *: RSA/.*Key ID {RELEASES.fingerprint[-16:].lower()}$")
        self.assertTrue(RELEASES.keyring_kept, "the caller's keyring changed")

    def test_refused_in_one_line_and_the_folder_kept(self):
        other = os.path.join(RELEASES.work, "other-gnupg")
        os.mkdir(other, 0o700)
        env = dict(os.environ, GNUPGHOME=other)
        tool(["gpg", "--batch", "--passphrase", "", "--quick-gen-key", "Other <o@example.com>", "rsa2048", "sign",
              "never"], "gpg", env=env)
        other_key = os.path.join(self.work, "other.asc")
        with open(other_key, "w") as f:
            f.write(tool(["gpg", "--batch", "--armor", "--export-secret-keys"], "gpg", env=env))
        folder = self.copy("refused")
        before = tree(folder)
        key = ["--signing-key", RELEASES.key]
        cases = [
            ("the same version", ["--app-version", "1.0.1", *key], "is not newer than 1.0.1"),
            ("an older version", ["--app-version", "1.0.0-1", *key], "is not newer than 1.0.1"),
            ("another key", ["--app-version", "1.0.2", "--signing-key", other_key], "is signed with"),
            ("another program", ["--app-version", "1.0.2", "--name", "ho", *key], "is the repository of hi"),
            ("no key", ["--app-version", "1.0.2"], "needs --signing-key"),
        ]
        for what, args, message in cases:
            with self.subTest(what):
                result = subprocess.run([sys.executable, BUNDLE, "--jar", PROBE_JAR, "--name", "hi", "--output",
                                         os.path.join(self.work, "never"), "--package", "deb", "--repository", folder,
                                         *args], capture_output=True, text=True)
                common.refused(self, result, message, notes=False, match="within")
                self.assertEqual(tree(folder), before)
        # The tools missing, all in one line with the packages to install. PATH holds only the tools named.
        for format, tools, message in [
                ("deb", ["dpkg-deb", "dpkg-shlibdeps", "lintian", "xz", "gpg"],
                 "missing tools: apt-ftparchive (apt-utils); install them with: sudo apt install apt-utils"),
                ("rpm", ["rpmbuild", "gpg", "rpmsign"],
                 "missing tools: createrepo_c (createrepo-c); install them with: sudo apt install createrepo-c"),
                ("rpm", [], "missing tools: rpmbuild (rpm), gpg (gnupg), createrepo_c (createrepo-c), rpmsign (rpm); "
                            "install them with: sudo apt install rpm gnupg createrepo-c"),
                ("tar.gz", [], "missing tools: gpg (gnupg); install them with: sudo apt install gnupg")]:
            with self.subTest(format=format):
                bin = tempfile.mkdtemp(prefix="bin-", dir=RELEASES.work)
                for name in tools:
                    os.symlink(shutil.which(name), os.path.join(bin, name))
                result = subprocess.run([sys.executable, BUNDLE, "--jar", PROBE_JAR, "--name", "hi", "--output",
                                         os.path.join(self.work, "never"), "--package", format, "--repository",
                                         folder, "--app-version", "1.0.2", *key], capture_output=True, text=True,
                                        env=dict(os.environ, PATH=bin))
                self.assertEqual((result.returncode, result.stderr.strip()), (1, f"jarwick: {message}"))
        self.assertEqual(tree(folder), before)
        self.assertFalse(os.path.exists(os.path.join(self.work, "never")))

    def test_replace_and_a_failed_run(self):
        folder = self.copy("replaced")
        publish(folder, "linux-arm64", "1.0.1", {"deb": self.arm64_deb})
        with self.assertRaisesRegex(Failure, "not newer"):
            publish(folder, "linux-arm64", "1.0.1", {"deb": self.arm64_deb})
        publish(folder, "linux-arm64", "1.0.1", {"deb": self.arm64_deb}, replace=True)
        with open(os.path.join(folder, "releases.json")) as f:
            self.assertEqual([e["path"] for e in json.load(f)["files"]].count("deb/arm64/hi_1.0.1_arm64.deb"), 1)
        # A run that fails halfway (the index cannot be written) leaves the folder as it
        # was, and nothing beside it.
        before, beside = tree(folder), sorted(os.listdir(self.work))
        broken = tempfile.mkdtemp(prefix="broken-bin-", dir=RELEASES.work)
        with open(os.path.join(broken, "apt-ftparchive"), "w") as f:
            f.write("#!/bin/sh\necho 'E: out of space' >&2\nexit 1\n")
        os.chmod(os.path.join(broken, "apt-ftparchive"), 0o755)
        path = os.environ["PATH"]
        os.environ["PATH"] = broken + os.pathsep + path
        try:
            with self.assertRaisesRegex(Failure, "apt-ftparchive"):
                publish(folder, "linux-arm64", "1.0.2", {"deb": self.arm64_deb})
        finally:
            os.environ["PATH"] = path
        self.assertEqual(tree(folder), before)
        self.assertEqual(sorted(os.listdir(self.work)), beside)


if __name__ == "__main__":
    import runner

    runner.main()
