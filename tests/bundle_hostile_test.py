"""Option values that hold another file's syntax: each is refused in one line
before anything is made, or reaches every generated file as the text it is
(read back by the format's own tools), never as syntax of that file."""

import contextlib
import email.utils
import gzip
import html.parser
import io
import os
import re
import shlex
import subprocess
import sys
import tarfile
import tempfile
import unittest
import urllib.parse
import xml.etree.ElementTree as ET

from bundle_test import JDK, WORK, app_args, bundle, pe_file, run

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "script"))

from bundler import page, repository  # noqa: E402
from bundler.messages import Failure, error  # noqa: E402
from bundler.options import parse_args  # noqa: E402

# What each file's syntax takes for its own: taken as text, these arrive as given.
LITERAL = [
    ("percent", "100%"),
    ("specifiers and macros", "%n%{name}%(id)"),
    ("MSI property", "[WindowsFolder]"),
    ("command substitution", "$(id)"),
    ("dollars", "$HOME$$"),
    ("backquotes", "`id`"),
    ("quotes", "'q\""),
    ("markup", "<script>"),
    ("entity", "&amp;"),
    ("backslashes", "C:\\new"),
    ("shell list", ";|"),
]
# What no generated file can carry: refused.
REFUSED = [
    ("the reviewer's --vendor", "Evil Corp\n%pre\n/usr/bin/touch /tmp/x\nexit 0"),
    ("carriage return", "a\rb"),
    ("NUL", "a\0b"),
    ("tab", "a\tb"),
    ("escape", "a\x1b[31mb"),
    ("delete", "a\x7fb"),
    ("next line", "a\x85b"),
    ("line separator", "a\u2028b"),
    ("not UTF-8", b"a\xffb".decode("utf-8", "surrogateescape")),
]
NAME = "bundle-test-hostile"


def joined(values, separator=" "):
    return separator.join(values)


def no_space(value):
    return value.replace(" ", "")


def windows_stand_ins(work):
    """A launcher, its service form and a runtime that pass the bundle's checks."""
    launcher = os.path.join(work, "launchers", "launcher-windows.exe")
    pe_file(launcher, 0x8664, False)
    pe_file(os.path.join(work, "launchers", "launcher-windows-service.exe"), 0x8664, False)
    runtime = os.path.join(work, "runtime")
    pe_file(os.path.join(runtime, "bin", "server", "jvm.dll"), 0x8664, True)
    return ["--target", "windows-x64", "--launcher", launcher, "--runtime", runtime]


def reaching(value, windows):
    """(option, the words that write `value` into a generated file): every option
    that reaches one, with what it needs to get there."""
    linux_deb = ["--name", NAME, "--package", "deb"]
    msi = [*windows, "--name", "demo", "--package", "msi"]
    url = "https://example.org/" + no_space(value)
    return [
        ("--vendor", [*linux_deb, "--vendor", value]),
        ("--vendor", ["--name", NAME, "--package", "rpm", "--vendor", value]),
        ("--vendor", [*msi, "--vendor", value]),
        ("--description", [*linux_deb, "--description", "hostile " + value]),
        ("--description", ["--name", NAME, "--package", "rpm", "--service", "--description", "hostile " + value]),
        ("--description", [*msi, "--description", "hostile " + value]),
        ("--description", ["--name", NAME, "--package", "tar.gz", "--repository", os.path.join(WORK, "no-repo"),
                           "--repository-url", "https://example.org/r", "--signing-key", "none",
                           "--description", "hostile " + value]),
        ("--about-url", [*linux_deb, "--about-url", url]),
        ("--about-url", [*msi, "--about-url", url]),
        ("--license", ["--name", NAME, "--package", "rpm", "--license", "MIT " + value]),
        ("--window-class", [*linux_deb, "--desktop", "--window-class", "hostile" + value]),
        ("--file-association", [*linux_deb, "--desktop", "--file-association", "hst=application/x-h,h " + value]),
        ("--file-association", [*msi, "--desktop", "--file-association", "hst=application/x-h,h " + value]),
        ("--service-argument", [*linux_deb, "--service", "--service-argument", value]),
        ("--service-argument", [*msi, "--service", "--service-argument", value]),
        ("--menu-group", [*msi, "--desktop", "--menu-group", "Tools " + value]),
        ("--title", [*linux_deb, "--desktop", "--title", "Title " + value]),
        ("--title", [*msi, "--title", "Title " + value]),
        ("--repository-url", ["--name", NAME, "--package", "tar.gz", "--repository", os.path.join(WORK, "no-repo"),
                              "--signing-key", "none", "--repository-url", url]),
        ("--name", [*windows, "--name", "demo" + value, "--package", "msi"]),
    ]


class Refused(unittest.TestCase):
    def test_every_option_that_reaches_a_file_refuses_what_no_file_can_carry(self):
        work = tempfile.mkdtemp(dir=WORK, prefix="hostile-refused-")
        windows = windows_stand_ins(work)
        out = os.path.join(work, "out")
        made = sorted(os.listdir(work))
        for label, value in REFUSED:
            for option, words in reaching(value, windows):
                # The tab stays in a Linux unit's command line, quoted, as it always did.
                if label == "tab" and option == "--service-argument" and "msi" not in words:
                    continue
                with self.subTest(value=label, option=option, words=words[-2:]):
                    with self.assertRaises(Failure) as caught:
                        parse_args(["--jar", "a.jar", "--output", out, *words])
                    with contextlib.redirect_stderr(io.StringIO()) as said:
                        error(caught.exception)
                    self.assertTrue(said.getvalue().startswith(f"jarwick: {option} "), said.getvalue())
                    self.assertEqual(len(said.getvalue().splitlines()), 1, said.getvalue())
                    self.assertTrue(said.getvalue()[:-1].isprintable(), said.getvalue())
                    self.assertEqual(sorted(os.listdir(work)), made)

    def test_the_msi_refuses_what_its_tool_reads_as_a_variable(self):
        work = tempfile.mkdtemp(dir=WORK, prefix="hostile-wixl-")
        windows = windows_stand_ins(work)
        for option, words in reaching("$(id)", windows):
            if "msi" in words:
                with self.subTest(option=option):
                    with self.assertRaises(Failure) as caught:
                        parse_args(["--jar", "a.jar", "--output", os.path.join(work, "out"), *words])
                    self.assertRegex(str(caught.exception),
                                     rf"^{option} '[^']*\$\(id\)[^']*': it holds \$\(, which wixl")

    def test_a_windows_name_holds_no_character_that_windows_file_names_cannot(self):
        work = tempfile.mkdtemp(dir=WORK, prefix="hostile-windows-name-")
        windows = windows_stand_ins(work)
        for name in ('de"mo', "a|b", "a:b", "a<b>", "a?", "a*"):
            with self.subTest(name=name):
                with self.assertRaises(Failure) as caught:
                    parse_args(["--jar", "a.jar", "--output", os.path.join(work, "out"), *windows, "--name", name,
                                "--package", "msi"])
                self.assertEqual(str(caught.exception), f"--name {name}.exe: a Windows file name holds none of "
                                                        "< > : \" | ? *")

    def test_from_the_command_line_one_line_status_1_and_nothing_made(self):
        work = tempfile.mkdtemp(dir=WORK, prefix="hostile-line-")
        out = os.path.join(work, "out")
        cases = [
            (["--package", "rpm", "--package", "deb", "--vendor", REFUSED[0][1]],
             "--vendor 'Evil Corp\\n%pre\\n/usr/bin/touch /tmp/x\\nexit 0': it must be one line of UTF-8 text, "
             "without control characters (a line break cannot go into the package's fields)"),
            # Bytes of argv that are not UTF-8, as a shell passes them.
            (["--package", "deb", "--vendor", b"Caf\xe9"],
             "--vendor 'Caf\\udce9': it must be one line of UTF-8 text, without control characters (bytes that "
             "are not UTF-8 cannot go into the package's fields)"),
            (["--package", "rpm", "--service", "--description", "ends in \\"],
             "--description 'ends in \\\\': it ends with a backslash, which would join the next line of the "
             "service's unit to it"),
        ]
        for args, message in cases:
            with self.subTest(message=message):
                command = [sys.executable, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                                        "script", "bundle"), "--launcher", os.environ["LAUNCHER"],
                           *app_args("--output", out, "--jdk", JDK, "--name", NAME, *args)]
                result = subprocess.run([os.fsencode(w) if isinstance(w, str) else w for w in command],
                                        capture_output=True, stdin=subprocess.DEVNULL)
                stderr = result.stderr.decode("utf-8", "backslashreplace")
                self.assertEqual((result.returncode, result.stdout), (1, b""), stderr)
                self.assertEqual(stderr, "jarwick: " + message + "\n")
                self.assertEqual(os.listdir(work), [])


def formatted_text(value, properties=()):
    """What Windows Installer makes of a Formatted column: [\\c] is c; [NAME] names a
    property, which only `properties` may (kept as written); a bracket alone is a fault."""
    def token(m):
        if m[1] is not None:
            return m[1]
        assert m[2] in properties, value
        return m[0]
    return re.sub(r"\[\\(.)\]|\[([^\[\]]*)\]|[\[\]]", token, value)


def argv_w(line):
    """A command line split as CommandLineToArgvW splits it."""
    words, i = [], 0
    while i < len(line):
        while i < len(line) and line[i] in " \t":
            i += 1
        if i == len(line):
            break
        word, quoted = "", False
        while i < len(line) and (quoted or line[i] not in " \t"):
            if line[i] == "\\":
                j = i
                while j < len(line) and line[j] == "\\":
                    j += 1
                if j < len(line) and line[j] == '"':
                    word += "\\" * ((j - i) // 2)
                    if (j - i) % 2:
                        word += '"'
                        j += 1
                    i = j
                else:
                    word += line[i:j]
                    i = j
            elif line[i] == '"':
                if quoted and line[i + 1:i + 2] == '"':
                    word += '"'
                    i += 2
                else:
                    quoted = not quoted
                    i += 1
            else:
                word += line[i]
                i += 1
        words.append(word)
    return words


def entry_values(text):
    """A desktop entry's keys and their values, its escapes undone."""
    escapes = {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}
    values = {}
    for line in text.splitlines()[1:]:
        key, _, value = line.partition("=")
        values[key] = re.sub(r"\\(.)", lambda m: escapes[m[1]], value)
    return values


def unit_words(line):
    """An ExecStart's words as systemd reads them back: its quoting, then %% and $$."""
    return [re.sub(r"%%|\$\$", lambda m: m[0][0], w) for w in shlex.split(line)]


class LinuxPackages(unittest.TestCase):
    """One untrained folder's .deb and .rpm, every literal value in every option at once."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(dir=WORK, prefix="hostile-linux-")
        cls.vendor = "Vendor " + joined(v for _, v in LITERAL)
        cls.description = "hostile " + joined(v for _, v in LITERAL)
        cls.url = "https://example.org/" + joined((no_space(v) for _, v in LITERAL), "")
        cls.license = "MIT " + joined(v for _, v in LITERAL)
        cls.window_class = "hostile " + joined(v for _, v in LITERAL)
        cls.title = "Title " + joined(v for _, v in LITERAL)
        cls.file_type = "hostile files " + joined(v for _, v in LITERAL)
        cls.arguments = [v for _, v in LITERAL]
        result = bundle(*app_args(
            "--output", os.path.join(cls.work, "folder"), "--name", NAME, "--package", "deb", "--package", "rpm",
            "--vendor", cls.vendor, "--description", cls.description, "--about-url", cls.url,
            "--license", cls.license, "--desktop", "--window-class", cls.window_class, "--title", cls.title,
            "--file-association", f"hst=application/x-hostile,{cls.file_type}", "--service",
            *[w for a in cls.arguments for w in ("--service-argument", a)]), cwd=cls.work)
        assert result.returncode == 0, result.stdout + result.stderr
        cls.deb = os.path.join(cls.work, f"{NAME}_1.0.0_amd64.deb")
        cls.rpm = os.path.join(cls.work, f"{NAME}-1.0.0-1.x86_64.rpm")
        files = subprocess.run(["dpkg-deb", "--fsys-tarfile", cls.deb], capture_output=True, check=True).stdout
        with tarfile.open(fileobj=io.BytesIO(files)) as tar:
            cls.files = {m.name: tar.extractfile(m).read() for m in tar if m.isfile() and m.name.startswith("./usr/")}
        cls.files = {k: v if k.endswith(".gz") else v.decode() for k, v in cls.files.items()}

    def query(self, tag):
        return run(["rpm", "-qp", "--queryformat", f"%{{{tag}}}", self.rpm]).stdout

    def test_rpm_fields_and_scriptlets(self):
        for tag, expected in (("VENDOR", self.vendor), ("SUMMARY", self.description), ("URL", self.url),
                              ("LICENSE", self.license)):
            with self.subTest(tag=tag):
                self.assertEqual(self.query(tag), expected)
        # The scriptlets are the unit's, and every library stayed a Requires.
        scripts = run(["rpm", "-qp", "--scripts", self.rpm]).stdout
        self.assertEqual(re.findall(r"^(\w+) scriptlet", scripts, re.M), ["postinstall", "preuninstall",
                                                                          "postuninstall"])
        self.assertEqual([v for _, v in LITERAL if v in scripts], [])
        self.assertIn("libc.so.6()(64bit)", run(["rpm", "-qp", "--requires", self.rpm]).stdout.split())

    def test_deb_control_fields_and_documents(self):
        fields = run(["dpkg-deb", "-f", self.deb]).stdout
        self.assertEqual(re.findall(r"^([\w-]+):", fields, re.M),
                         ["Package", "Version", "Architecture", "Maintainer", "Installed-Size", "Section",
                          "Priority", "Depends", "Homepage", "Description"])
        # The Maintainer's name is RFC 822's quoted string where it holds that syntax's specials.
        self.assertEqual(email.utils.parseaddr(run(["dpkg-deb", "-f", self.deb, "Maintainer"]).stdout.strip()),
                         (self.vendor, f"{NAME}@example.com"))
        self.assertEqual(run(["dpkg-deb", "-f", self.deb, "Homepage"]).stdout, self.url + "\n")
        with gzip.open(io.BytesIO(self.files[f"./usr/share/doc/{NAME}/changelog.gz"])) as f:
            changelog = f.read().decode().splitlines()
        self.assertEqual(len(changelog), 5)
        self.assertEqual(email.utils.parseaddr(changelog[4][4:].rsplit("  ", 1)[0]),
                         (self.vendor, f"{NAME}@example.com"))
        self.assertEqual(run(["dpkg-deb", "-f", self.deb, "Description"]).stdout.splitlines()[0], self.description)
        copyright = self.files[f"./usr/share/doc/{NAME}/copyright"].splitlines()
        self.assertRegex(copyright[1], r"^Copyright \(C\) \d{4} ")
        self.assertEqual(copyright[1].split(" ", 3)[3], self.vendor)
        self.assertEqual(len(copyright), 3)
        info = run(["dpkg-deb", "-I", self.deb]).stdout
        self.assertEqual(sorted(re.findall(r"^ +\d+ bytes, +\d+ lines +\*? *(\S+)", info, re.M)),
                         ["control", "md5sums", "postinst", "postrm", "preinst", "prerm"])

    def test_unit_desktop_entry_and_file_types(self):
        unit = dict(line.split("=", 1) for line in self.files[f"./usr/lib/systemd/system/{NAME}.service"]
                    .splitlines() if "=" in line)
        self.assertEqual(unit["Description"].replace("%%", "%"), self.description)
        self.assertNotRegex(unit["Description"], r"(?<!%)%(%%)*(?!%)")  # no specifier left
        self.assertEqual(unit_words(unit["ExecStart"]), [f"/opt/{NAME}/{NAME}", *self.arguments])
        entry = entry_values(self.files[f"./usr/share/applications/{NAME}.desktop"])
        self.assertEqual((entry["Name"], entry["Comment"], entry["StartupWMClass"]),
                         (self.title, self.description, self.window_class))
        types = ET.fromstring(self.files[f"./usr/share/mime/packages/{NAME}.xml"])
        comment = types.find("{http://www.freedesktop.org/standards/shared-mime-info}mime-type/"
                             "{http://www.freedesktop.org/standards/shared-mime-info}comment")
        self.assertEqual(comment.text, self.file_type)


class Page(html.parser.HTMLParser):
    """The release page's elements, its lead paragraph's text and each block of commands'."""

    def __init__(self, text):
        super().__init__()
        self.tags, self.open, self.lead, self.blocks = [], [], "", []
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        self.open.append((tag, dict(attrs).get("class")))
        if tag == "pre":
            self.blocks.append("")

    def handle_endtag(self, tag):
        self.open.pop()

    def handle_data(self, data):
        if ("p", "lead") in self.open:
            self.lead += data
        if ("pre", "commands") in self.open:
            self.blocks[-1] += data


class ReleasePage(unittest.TestCase):
    def test_description_as_text_and_commands_as_the_shell_reads_them(self):
        # What --repository-url takes: no white space, quotes or angle brackets.
        url = "https://example.org/" + joined((v for _, v in LITERAL if not set("\"'<>") & set(v)), "")
        description = "hostile " + joined(v for _, v in LITERAL)
        files = [{"version": "1.0.0", "target": "linux-x64", "format": f, "path": p, "size": 10, "sha256": "00"}
                 for f, p in (("deb", f"deb/amd64/{NAME}_1.0.0_amd64.deb"), ("rpm", f"rpm/{NAME}-1.0.0-1.x86_64.rpm"))]
        state = {"name": NAME, "url": url, "description": description, "key": "ABCDEF", "files": files}
        parsed = Page(page.html_page(state, lambda format, a, b: (a > b) - (a < b)))
        self.assertNotIn("script", parsed.tags)
        self.assertEqual(parsed.lead, description)
        self.assertEqual([[shlex.split(line) for line in block.splitlines()] for block in parsed.blocks], [
            [["sudo", "mkdir", "-p", "/etc/apt/keyrings"],
             ["sudo", "curl", "-fsSLo", f"/etc/apt/keyrings/{NAME}.gpg", f"{url}/{NAME}.gpg"],
             ["sudo", "curl", "-fsSLo", f"/etc/apt/sources.list.d/{NAME}.sources", f"{url}/{NAME}.sources"],
             ["sudo", "apt", "update", "&&", "sudo", "apt", "install", NAME]],
            [["sudo", "curl", "-fsSLo", f"/etc/yum.repos.d/{NAME}.repo", f"{url}/{NAME}.repo"],
             ["sudo", "dnf", "install", NAME]]])


    def test_the_apt_and_dnf_sources_fetch_from_the_address_given(self):
        # Dollars that apt and dnf would read as their variables, and percent signs.
        url = "http://127.0.0.1:1/a$(ARCH)b$basearch${releasever}$$c%d"
        folder = tempfile.mkdtemp(dir=WORK, prefix="hostile-sources-")
        # What the server is asked for, as it reads the request's path.
        asked = urllib.parse.unquote
        with self.subTest("apt"):
            os.makedirs(os.path.join(folder, "apt", "lists", "partial"))
            with open(os.path.join(folder, "apt", f"{NAME}.sources"), "w") as f:
                f.write(repository.apt_source(NAME, url))
            listed = run(["apt-get", "-o", "Dir::Etc::sourcelist=/dev/null", "-o",
                          f"Dir::Etc::sourceparts={folder}/apt", "-o", f"Dir::State::Lists={folder}/apt/lists",
                          "-o", "Debug::NoLocking=1", "update", "--print-uris"])
            self.assertEqual(listed.returncode, 0, listed.stderr)
            fetched = [shlex.split(line)[0] for line in listed.stdout.splitlines()]
            self.assertTrue(fetched, listed.stdout)
            for uri in fetched:
                self.assertTrue(asked(uri).startswith(url + "/deb/"), uri)
        with self.subTest("dnf"):
            try:
                import dnf
            except ImportError:
                self.skipTest("dnf's Python module is not installed (Debian package python3-dnf)")
            os.makedirs(os.path.join(folder, "dnf"))
            with open(os.path.join(folder, "dnf", f"{NAME}.repo"), "w") as f:
                f.write(repository.dnf_repo(NAME, url))
            base = dnf.Base()
            base.conf.reposdir = [os.path.join(folder, "dnf")]
            base.conf.substitutions["releasever"] = "9"
            base.read_all_repos()
            read = base.repos[NAME]
            self.assertEqual([asked(u) for u in [*read.baseurl, *read.gpgkey]],
                             [url + "/rpm/", f"{url}/{NAME}.asc"])


@unittest.skipUnless(os.environ.get("WINDOWS_LAUNCHER"), "the MSI's launcher is the windows-x64 build's "
                                                          "(WINDOWS_LAUNCHER, set in that preset)")
class Msi(unittest.TestCase):
    """One MSI with every literal value in every option that reaches it, read back with msiinfo."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(dir=WORK, prefix="hostile-msi-")
        launcher = os.environ["WINDOWS_LAUNCHER"]
        runtime = os.path.join(cls.work, "runtime")
        pe_file(os.path.join(runtime, "bin", "server", "jvm.dll"), 0x8664, True)
        values = [v for _, v in LITERAL if "$(" not in v]  # refused above
        cls.name = "demo [WindowsFolder] 100% $$"
        cls.vendor = "Vendor " + joined(values)
        cls.description = "hostile " + joined(values)
        cls.url = "https://example.org/" + joined((no_space(v) for v in values), "")
        cls.group = "Tools " + joined(v for v in values if not any(c in v for c in '<>:"/\\|?*'))
        cls.file_type = "hostile files " + joined(values)
        cls.arguments = values
        result = bundle(*app_args(
            "--output", os.path.join(cls.work, "folder"), "--target", "windows-x64", "--runtime", runtime,
            "--name", cls.name, "--package", "msi", "--vendor", cls.vendor, "--description", cls.description,
            "--about-url", cls.url, "--desktop", "--menu-group", cls.group,
            "--file-association", f"hst=application/x-hostile,{cls.file_type}", "--service",
            *[w for a in cls.arguments for w in ("--service-argument", a)]), cwd=cls.work, launcher=launcher)
        assert result.returncode == 0, result.stdout + result.stderr
        cls.msi = os.path.join(cls.work, f"{cls.name}-1.0.0.msi")

    def rows(self, table):
        result = run(["msiinfo", "export", self.msi, table])
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        return [dict(zip(lines[0].split("\t"), line.split("\t"))) for line in lines[3:]]

    def test_formatted_columns_hold_their_text_and_no_property(self):
        service = self.rows("ServiceInstall")[0]
        self.assertEqual({k: formatted_text(service[k]) for k in ("Name", "DisplayName", "Description")},
                         {"Name": self.name, "DisplayName": self.name, "Description": self.description})
        self.assertEqual(argv_w(formatted_text(service["Arguments"])), self.arguments)
        registry = {(formatted_text(r["Key"]), formatted_text(r["Name"])): formatted_text(r["Value"], {"INSTALLDIR"})
                    for r in self.rows("Registry")}
        self.assertEqual(registry[(f"Software\\{self.vendor}\\{self.name}", "menu group")], self.group)
        self.assertEqual(registry[(f"Software\\Classes\\{self.name}.hst", "")], self.file_type)
        self.assertEqual(registry[(f"Software\\Classes\\{self.name}.hst\\shell\\open\\command", "")],
                         f'"[INSTALLDIR]{self.name}.exe" "%1"')
        shortcut = self.rows("Shortcut")[0]
        self.assertEqual(formatted_text(shortcut["Target"], {"INSTALLDIR"}), f"[INSTALLDIR]{self.name}.exe")
        condition = [formatted_text(r["Description"]) for r in self.rows("LaunchCondition")]
        self.assertIn(f"A newer version of {self.name} is installed.", condition)

    def test_plain_columns_hold_their_text(self):
        properties = {r["Property"]: r["Value"] for r in self.rows("Property")}
        self.assertEqual((properties["Manufacturer"], properties["ProductName"], properties["ARPURLINFOABOUT"]),
                         (self.vendor, self.name, self.url))


if __name__ == "__main__":
    import runner

    runner.main()
