"""Installed Windows copies that update themselves: the bundle's update key and
config.json, the release folder's signed update.json, and under wine64 the
launcher's check beside the program (a release folder served on 127.0.0.1 by a
server of the test's own), the kept MSI, the question at the next start answered
through JARWICK_UPDATE_ANSWER, and the upgrade; each refusal leaves 1.0.0
running as before."""

import base64
import hashlib
import http.server
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import package_test  # noqa: E402 (its fixture, bundle and Wine prefix)
from package_test import WORK, WinePrefix, read_registry, run  # noqa: E402
import common as support  # noqa: E402

ROOT = package_test.ROOT
BUNDLE = package_test.BUNDLE


def tool(command, **kwargs):
    result = run(command, **kwargs)
    assert result.returncode == 0, f"{command[0]}: {result.stdout}{result.stderr}"
    return result.stdout


def new_key(name):
    """An update key made as the vendor makes it."""
    path = os.path.join(WORK, name)
    if not os.path.exists(path):
        tool([sys.executable, BUNDLE, "--new-update-key", path])
    return path


def signing_key():
    """A release signing key (OpenPGP) for the repository, in a keyring of its own."""
    path = os.path.join(WORK, "release-key.asc")
    if os.path.exists(path):
        return path
    home = tempfile.mkdtemp(dir=WORK, prefix="gnupg-")
    env = dict(os.environ, GNUPGHOME=home)
    tool(["gpg", "--batch", "--passphrase", "", "--quick-gen-key", "Demo <demo@example.com>", "rsa2048", "sign",
          "never"], env=env)
    with open(path, "w") as f:
        f.write(tool(["gpg", "--batch", "--armor", "--export-secret-keys"], env=env))
    subprocess.run(["gpgconf", "--homedir", home, "--kill", "gpg-agent"], capture_output=True)
    return path


class Server(support.WebServer):
    """The release folder on 127.0.0.1; `mode` is "serve", "500" or "stall" (the
    connection taken and never answered, until the server stops)."""

    def __init__(self, folder, cleanup):
        self.mode = "serve"
        self.stop = threading.Event()
        self.asked = threading.Event()  # a request came
        server = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def do_GET(self):
                server.asked.set()
                if server.mode == "500":
                    self.send_error(500)
                elif server.mode == "stall":
                    server.stop.wait(120)
                else:
                    super().do_GET()

        super().__init__(folder, cleanup, Handler)

    def close(self):
        self.stop.set()
        super().close()


def rsa_public_numbers(pem):
    """The modulus and exponent as openssl prints them: an independent reading of the key."""
    text = tool(["openssl", "rsa", "-pubin", "-in", pem, "-noout", "-text"])
    modulus = re.search(r"Modulus:\s*\n((?:\s+[0-9a-f:]+\n)+)", text).group(1)
    exponent = int(re.search(r"Exponent: (\d+)", text).group(1))
    return bytes.fromhex(re.sub(r"[\s:]", "", modulus)).lstrip(b"\0"), exponent


class Bundle(unittest.TestCase):
    """The key, config.json's "update" and the release folder's signed update.json."""

    def test_new_key_private_0600_public_beside_refused_twice(self):
        folder = tempfile.mkdtemp(dir=WORK)
        key = os.path.join(folder, "update-key.pem")
        result = run([sys.executable, BUNDLE, "--new-update-key", key])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(os.stat(key).st_mode & 0o777, 0o600)
        self.assertEqual(sorted(os.listdir(folder)), ["update-key.pem", "update-key.pem.pub"])
        modulus, exponent = rsa_public_numbers(key + ".pub")
        self.assertEqual(len(modulus) * 8, 3072)
        printed = re.search(r"public key blob: (\S+)", result.stdout).group(1)
        self.assertEqual(printed, self.blob(modulus, exponent))
        with open(key, "rb") as f:
            before = f.read()
        again = run([sys.executable, BUNDLE, "--new-update-key", key])
        self.assertEqual((again.returncode, again.stderr.count("\n")), (1, 1), again.stderr)
        self.assertTrue(again.stderr.startswith("jarwick: --new-update-key"), again.stderr)
        with open(key, "rb") as f:
            self.assertEqual(f.read(), before)

    @staticmethod
    def blob(modulus, exponent):
        """BCRYPT_RSAPUBLIC_BLOB as Windows documents it: 'RSA1', bits, the two sizes, two
        zero prime sizes, then the exponent and the modulus, big-endian."""
        e = exponent.to_bytes((exponent.bit_length() + 7) // 8, "big")
        return base64.b64encode(b"RSA1" + struct.pack("<5I", len(modulus) * 8, len(e), len(modulus), 0, 0)
                                + e + modulus).decode()

    def test_config_update_from_the_public_key_and_nothing_without(self):
        key = new_key("config-key.pem")
        modulus, exponent = rsa_public_numbers(key + ".pub")
        # The public half serves a folder as well as the private one; the private half is in no file.
        for given in (key, key + ".pub"):
            with self.subTest(key=given):
                into = package_test.made(self, "--update-url", "https://downloads.example.com/demo/",
                                         "--update-key", given, "--app-version", "2.3.4", "--vendor", "Demo Ltd",
                                         "--package", "msi")
                rows = tool(["msiinfo", "export", os.path.join(into, "demo-2.3.4.msi"), "Property"])
                upgrade_code = dict(line.split("\t")[:2] for line in rows.splitlines()[3:])["UpgradeCode"]
                with open(os.path.join(into, "app", "config.json")) as f:
                    update = json.load(f)["update"]
                self.assertEqual(update, {
                    "url": "https://downloads.example.com/demo", "target": "windows-x64", "name": "demo",
                    "version": "2.3.4", "key": self.blob(modulus, exponent),
                    "upgradeCode": upgrade_code})
                with open(key) as f:
                    private = "".join(f.read().splitlines()[1:-1])
                for path, _, names in os.walk(into):
                    for n in names:
                        with open(os.path.join(path, n), "rb") as f:
                            self.assertNotIn(private[:64].encode(), f.read())
        plain = package_test.made(self)
        with open(os.path.join(plain, "app", "config.json")) as f:
            self.assertNotIn("update", json.load(f))

    def test_bad_input_one_line_and_nothing_made(self):
        key = new_key("bad-input-key.pem")
        ec = os.path.join(WORK, "ec.pem")
        tool(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", ec])
        url = "https://downloads.example.com/demo"
        cases = [
            (["--update-url", url], "--update-url needs --update-key"),
            (["--update-url", "http://downloads.example.com/demo", "--update-key", key], "--update-url http://"),
            (["--update-url", "ftp://x", "--update-key", key], "--update-url ftp://x"),
            (["--update-url", url, "--update-key", ec], f"--update-key {ec}: give an RSA key"),
            (["--update-url", url, "--update-key", os.path.join(WORK, "missing.pem")], "--update-key"),
            (["--update-key", key], "--update-key without --repository needs --update-url"),
            (["--update-notify"], "--update-notify is for"),
            (["--update-url", url, "--update-key", key, "--package", "msi", "--service"],
             "--update-url is for programs users start"),
            (["--update-url", url, "--update-key", key, "--update-notify"], "--update-notify is for the console"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                into = tempfile.mkdtemp(dir=WORK)
                result = package_test.bundle(os.path.join(into, "app"), *args)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                self.assertTrue(result.stderr.startswith("jarwick: " + message), result.stderr)
                self.assertEqual(os.listdir(into), [])
        linux = run([sys.executable, BUNDLE, "--jar", os.path.join(package_test.fixture(), "app.jar"), "--output",
                     os.path.join(tempfile.mkdtemp(dir=WORK), "app"), "--update-url", url, "--update-key", key])
        self.assertEqual(linux.returncode, 1)
        self.assertTrue(linux.stderr.startswith("jarwick: --update-url, --update-key and --update-notify are for"),
                        linux.stderr)

    def test_release_folder_signs_update_json_and_keeps_its_key(self):
        key, other = new_key("repository-key.pem"), new_key("other-key.pem")
        site = os.path.join(tempfile.mkdtemp(dir=WORK), "site")
        common = ["--package", "msi", "--repository", site, "--signing-key", signing_key()]
        first = package_test.made(self, *common, "--repository-url", "https://downloads.example.com/demo",
                                  "--update-key", key)
        with open(os.path.join(first, "app", "config.json")) as f:
            self.assertEqual(json.load(f)["update"]["url"], "https://downloads.example.com/demo")
        package_test.made(self, *common, "--update-key", key, "--app-version", "1.0.1")
        msi = os.path.join(site, "windows-x64", "demo-1.0.1.msi")
        with open(msi, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        with open(os.path.join(site, "update.json")) as f:
            self.assertEqual(json.load(f), {"name": "demo", "targets": {"windows-x64": {
                "version": "1.0.1", "url": "windows-x64/demo-1.0.1.msi", "sha256": digest,
                "size": os.path.getsize(msi)}}})
        verify = ["openssl", "dgst", "-sha256", "-verify", key + ".pub", "-signature",
                  os.path.join(site, "update.json.sig"), os.path.join(site, "update.json")]
        self.assertEqual(tool(verify).strip(), "Verified OK")
        with open(os.path.join(site, "latest.json")) as f:
            self.assertEqual(json.load(f)["version"], "1.0.1")  # the page's parts stay as they were
        listing = {os.path.join(p, n) for p, _, ns in os.walk(site) for n in ns}
        for args, message in [(["--update-key", other], "--update-key"),
                              ([], f"--repository {site} signs update.json")]:
            with self.subTest(args=args):
                into = tempfile.mkdtemp(dir=WORK)
                result = package_test.bundle(os.path.join(into, "app"), *common, *args, "--app-version", "1.0.2")
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertTrue(result.stderr.startswith("jarwick: " + message), result.stderr)
                self.assertEqual({os.path.join(p, n) for p, _, ns in os.walk(site) for n in ns}, listing)


class Published:
    """Releases 1.0.0, 1.0.1 (and 1.0.2) of the GUI program, each MSI of the given
    scope, published into a release folder signed with the update key."""

    def __init__(self, test, scope, versions=("1.0.0", "1.0.1"), extra=()):
        self.extra = list(extra)
        self.key = new_key("published-key.pem")
        self.work = tempfile.mkdtemp(dir=WORK, prefix=f"published-{scope}-")
        self.site = os.path.join(self.work, "site")
        os.makedirs(self.site)
        self.server = Server(self.site, test.addCleanup)
        self.msi = {}
        for version in versions:
            self.build(version, scope)

    def build(self, version, scope, into_site=True):
        into = os.path.join(self.work, version)
        args = ["--package", "msi", "--install-scope", scope, "--app-version", version, "--update-key", self.key,
                "--update-url", self.server.url, *self.extra]
        if into_site:
            args += ["--repository", self.site + ".folder", "--repository-url", self.server.url,
                     "--signing-key", signing_key()]
        result = package_test.bundle(os.path.join(into, "app"), *args)
        assert result.returncode == 0, result.stdout + result.stderr
        self.msi[version] = os.path.join(into, f"demo-{version}.msi")
        self.zip = {**getattr(self, "zip", {}), version: os.path.join(into, f"demo-{version}.zip")}

    def publish(self, upto):
        """The folder as served: the release folder as it was once `upto` was added."""
        shutil.rmtree(self.site)
        shutil.copytree(self.site + ".folder", self.site)
        with open(os.path.join(self.site, "update.json")) as f:
            metadata = json.load(f)
        assert metadata["targets"]["windows-x64"]["version"] == upto, metadata


class Installed(WinePrefix):
    """1.0.0 installed in a prefix of the test's own, its check's files in the user's cache."""

    scope = "user"

    def install(self, published, version="1.0.0"):
        self.assertEqual(self.msiexec("/i", published.msi[version]), 0)
        if self.scope == "user":
            self.program = "C:\\users\\" + os.environ.get("USER", "root") + "\\AppData\\Local\\Programs\\demo\\demo.exe"
            self.folder = os.path.join(self.prefix, "drive_c", "users", os.environ.get("USER", "root"), "AppData",
                                       "Local", "Programs", "demo")
        else:
            self.program = "C:\\Program Files\\demo\\demo.exe"
            self.folder = os.path.join(self.prefix, "drive_c", "Program Files", "demo")

    def users(self):
        return os.path.join(self.prefix, "drive_c", "users")

    def cache(self):
        """The update folder of the program's cache, once a check made it."""
        for path, dirs, _ in os.walk(self.users()):
            if os.path.basename(path) == "update" and "java-launcher" in path:
                return path
        return None

    def start(self, answer="later", wait=True, env=None):
        """Starts the installed program; the stand-in VM's calls, and what the start printed."""
        log = tempfile.mktemp(dir=WORK, suffix=".log")
        env = dict(env or {}, STANDIN_LOG="Z:" + log.replace("/", "\\"))
        if answer:
            env["JARWICK_UPDATE_ANSWER"] = answer
        # Files, not pipes: under Wine the detached check keeps the unix descriptors
        # of its parent's standard output and error open until it ends (Windows hands
        # a child started without inheritance none of them).
        with open(log + ".out", "w+") as out, open(log + ".err", "w+") as err:
            status = subprocess.run([self.wine, self.program], env=dict(self.env, **env), stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=err, timeout=600).returncode
            out.seek(0)
            err.seek(0)
            result = subprocess.CompletedProcess([self.program], status, out.read(), err.read())
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        if wait:
            run([self.wineserver, "-w"], env=self.env)  # the check, and an upgrade, end with the server
        with open(log, encoding="utf-8", errors="replace") as f:
            calls = f.read().splitlines()
        self.assertEqual(calls[-1], "DestroyJavaVM options-intact=yes")
        return calls, result

    def installed_version(self):
        with open(os.path.join(self.folder, "config.json")) as f:
            return json.load(f)["update"]["version"]

    def registry_versions(self):
        versions = []
        for name in ("system.reg", "user.reg"):
            for key, values in read_registry(os.path.join(self.prefix, name)).items():
                if "\\\\Uninstall\\\\{" in key:
                    versions += [v.split("=", 1)[1] for v in values if v.startswith('"DisplayVersion"=')]
        return versions

    def kept(self):
        cache = self.cache()
        return sorted(os.listdir(cache)) if cache else []

    def log(self):
        cache = self.cache()
        try:
            with open(os.path.join(cache, "update.log")) as f:
                return f.read()
        except (OSError, TypeError):
            return ""


def properties(calls):
    return [c.split(": ", 1)[1] for c in calls if c.startswith("option ") and "jarwick.update" in c]


class Upgrade(Installed):
    """1.0.0 installed, 1.0.1 published: the first start runs as ever and keeps 1.0.1's
    verified MSI; the next, answered "install", upgrades and starts 1.0.1."""

    def upgrade(self):
        published = Published(self, self.scope)
        self.install(published)
        published.publish("1.0.1")
        # Switched off, a start neither checks nor tells.
        self.start(env={"JARWICK_UPDATE": "off"})
        self.assertFalse(published.server.asked.is_set())
        self.assertIsNone(self.cache())
        calls, result = self.start()
        self.assertEqual(properties(calls), [])
        self.assertEqual((result.stdout, result.stderr), ("", ""))
        self.assertIn("1.0.1 downloaded and verified: demo-1.0.1.msi", self.log())
        self.assertEqual(self.kept(), ["demo-1.0.1.msi", "last-check", "ready.json", "update.log"])
        cache = self.cache()
        with open(os.path.join(cache, "demo-1.0.1.msi"), "rb") as a, open(published.msi["1.0.1"], "rb") as b:
            self.assertEqual(a.read(), b.read())
        # A kept MSI that the user removed is neither offered nor taken as kept: the next check fetches it.
        os.remove(os.path.join(cache, "demo-1.0.1.msi"))
        os.remove(os.path.join(cache, "last-check"))
        calls, _ = self.start()
        self.assertEqual(properties(calls), [])
        self.assertEqual(self.log().count("1.0.1 downloaded and verified"), 2)
        # "Later": the program runs 1.0.0 and is told of 1.0.1.
        calls, _ = self.start(answer="later")
        msi = properties(calls)[1].split("=", 1)[1]
        self.assertEqual(properties(calls)[0], "-Djarwick.update.available=1.0.1")
        self.assertTrue(msi.endswith("\\update\\demo-1.0.1.msi"), msi)
        self.assertEqual(self.installed_version(), "1.0.0")
        calls, _ = self.start(answer="install")
        # The program started again is 1.0.1, told of nothing.
        self.assertEqual(self.installed_version(), "1.0.1")
        self.assertEqual(properties(calls), [])
        self.assertEqual(self.registry_versions(), ['"1.0.1"'])
        self.start()
        self.assertEqual([n for n in self.kept() if n.endswith((".msi", ".json", ".exe"))], [])

    def test_per_user(self):
        self.scope = "user"
        self.upgrade()

    def test_per_machine(self):
        self.scope = "machine"
        self.upgrade()


class Refusals(Installed):
    """Each leaves 1.0.0 running as before, with nothing kept that a later start would use."""

    def setUp(self):
        super().setUp()
        self.published = Published(self, "user", versions=("1.0.0", "1.0.1"))
        self.install(self.published)

    def fresh(self):
        """The served folder as published, and no check made yet."""
        self.published.server.mode = "serve"
        self.published.publish("1.0.1")
        cache = self.cache()
        if cache:
            shutil.rmtree(cache)

    def refused(self, because):
        calls, result = self.start(answer="install")
        self.assertEqual(properties(calls), [])
        self.assertEqual((result.stdout, result.stderr), ("", ""))
        self.assertIn(because, self.log())
        self.assertEqual([n for n in self.kept() if n not in ("last-check", "update.log")], [])
        # And the next start (a day later) offers nothing and installs nothing.
        os.remove(os.path.join(self.cache(), "last-check"))
        self.published.server.mode = "500"
        calls, _ = self.start(answer="install")
        self.assertEqual(properties(calls), [])
        self.assertEqual(self.installed_version(), "1.0.0")

    def test_tampered_folders(self):
        site = self.published.site
        other = new_key("refusal-other-key.pem")

        def changed_metadata():
            with open(os.path.join(site, "update.json")) as f:
                text = f.read()
            with open(os.path.join(site, "update.json"), "w") as f:
                f.write(text.replace('"1.0.1"', '"1.0.9"'))

        def other_url():
            with open(os.path.join(site, "update.json")) as f:
                text = f.read()
            shutil.copy(self.published.msi["1.0.0"], os.path.join(site, "windows-x64", "other.msi"))
            with open(os.path.join(site, "update.json"), "w") as f:
                f.write(text.replace("demo-1.0.1.msi", "other.msi"))

        def other_key():
            tool(["openssl", "dgst", "-sha256", "-sign", other, "-out", os.path.join(site, "update.json.sig"),
                  os.path.join(site, "update.json")])

        def other_msi():
            # The same size, other bytes: what a changed file on the server would be
            # (in the middle: the end of an MSI is free sectors' 0xff already).
            path = os.path.join(site, "windows-x64", "demo-1.0.1.msi")
            with open(path, "r+b") as f:
                f.seek(os.path.getsize(path) // 2)
                middle = f.read(16)
                f.seek(-16, os.SEEK_CUR)
                f.write(bytes(b ^ 0x5A for b in middle))

        def server(mode):
            return lambda: setattr(self.published.server, "mode", mode)

        def down():
            self.published.server.httpd.shutdown()
            self.published.server.httpd.server_close()

        cases = [
            ("metadata changed after signing", changed_metadata, "check failed: the signature of update.json"),
            ("another URL", other_url, "check failed: the signature of update.json"),
            ("signed by another key", other_key, "check failed: the signature of update.json"),
            ("an MSI whose hash differs", other_msi, "the MSI's SHA-256 is not the one update.json names"),
            ("the server answers 500", server("500"), "the server answered 500"),
            ("the server is down", down, "check failed: cannot fetch"),
        ]
        for name, spoil, because in cases:
            with self.subTest(name):
                self.fresh()
                spoil()
                self.refused(because)

    def test_stalled_server_second_start_and_skip(self):
        self.fresh()
        self.published.server.mode = "stall"
        # The program starts and ends while its check waits for the server.
        calls, result = self.start(wait=False)
        self.assertEqual((properties(calls), result.stdout, result.stderr), ([], "", ""))
        self.assertTrue(self.published.server.asked.wait(60))
        self.assertNotIn("check failed", self.log())
        # A second start while that check runs: its own check leaves it to the first.
        os.remove(os.path.join(self.cache(), "last-check"))
        self.start(wait=False)
        deadline = time.monotonic() + 120
        while "another check of this program runs" not in self.log() and time.monotonic() < deadline:
            time.sleep(0.2)  # polls for the line, racing nothing
        self.assertIn("another check of this program runs", self.log())
        run([self.wineserver, "-w"], env=self.env)
        self.assertIn("check failed", self.log())
        self.assertEqual([n for n in self.kept() if n not in ("last-check", "update.log")], [])

        # "Skip this version": asked no more for 1.0.1, again for 1.0.2.
        self.fresh()
        self.start()
        self.assertIn("demo-1.0.1.msi", self.kept())
        self.start(answer="skip")
        calls, _ = self.start(answer="install")
        self.assertEqual(self.installed_version(), "1.0.0")
        self.assertEqual(properties(calls)[0], "-Djarwick.update.available=1.0.1")
        self.published.build("1.0.2", "user")
        self.published.publish("1.0.2")
        os.remove(os.path.join(self.cache(), "last-check"))
        self.start()
        self.assertIn("demo-1.0.2.msi", self.kept())
        self.assertNotIn("demo-1.0.1.msi", self.kept())
        self.start(answer="install")
        self.assertEqual(self.installed_version(), "1.0.2")


class Notices(Installed):
    """The console launcher says one line, once a day, with --update-notify; a folder
    unpacked from the zip is told of a release without downloading it."""

    def test_console_line_once_a_day(self):
        published = Published(self, "user", extra=["--console", "--update-notify"])
        self.install(published)
        published.publish("1.0.1")
        _, result = self.start()
        self.assertEqual((result.stdout, result.stderr), ("", ""))
        calls, result = self.start()
        msi = properties(calls)[1].split("=", 1)[1]
        self.assertEqual(result.stderr, f'demo: version 1.0.1 is ready; install it with: msiexec /i "{msi}"\n')
        self.assertEqual(result.stdout, "")
        _, result = self.start()
        self.assertEqual(result.stderr, "")
        self.assertEqual(self.installed_version(), "1.0.0")

    def test_zip_folder_told_with_the_page(self):
        published = Published(self, "user", extra=["--package", "zip"])
        unpacked = os.path.join(self.prefix, "drive_c", "apps")
        shutil.unpack_archive(published.zip["1.0.0"], unpacked)
        self.program = "C:\\apps\\demo-1.0.0\\demo.exe"
        self.folder = os.path.join(unpacked, "demo-1.0.0")
        published.publish("1.0.1")
        self.start()
        self.assertIn("1.0.1 is released (a folder from the zip: not downloaded)", self.log())
        calls, _ = self.start()
        self.assertEqual(properties(calls), ["-Djarwick.update.available=1.0.1"])
        self.assertEqual([n for n in self.kept() if n.endswith(".msi")], [])
        self.assertEqual(self.installed_version(), "1.0.0")


class Signer(Installed):
    """A launcher signed with Authenticode takes only an MSI signed by the same
    certificate (Wine trusts neither test certificate: the signer is compared)."""

    def test_msi_of_another_signer_refused(self):
        f = package_test.fixture()
        signed = ["--sign-cert", os.path.join(f, "signer.pem"), "--sign-key", os.path.join(f, "signer-key.pem")]
        published = Published(self, "user", versions=("1.0.0",), extra=signed)
        self.install(published)
        published.extra = ["--sign-cert", os.path.join(f, "other.pem"), "--sign-key",
                           os.path.join(f, "other-key.pem")]
        published.build("1.0.1", "user")
        published.publish("1.0.1")
        calls, _ = self.start()
        self.assertIn("download of 1.0.1 failed: the MSI is not signed by the certificate that signed this "
                      "launcher", self.log())
        self.assertEqual([n for n in self.kept() if n not in ("last-check", "update.log")], [])
        published.extra = signed
        published.build("1.0.2", "user")
        published.publish("1.0.2")
        os.remove(os.path.join(self.cache(), "last-check"))
        self.start()
        self.assertIn("1.0.2 downloaded and verified", self.log())


if __name__ == "__main__":
    import runner

    runner.main()
