"""The bundle's Linux packages: a .deb installed and removed with dpkg, in a
Debian root of the test's own, an .rpm read and installed into a scratch root, a
.tar.gz unpacked elsewhere; each program started as its user would and compared
with java -cp. This machine's dpkg, /opt and /usr/bin stay as they are. Needs
root (dpkg, the roots' mounts)."""

import functools
import json
import os
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import unittest

from bundle_test import JDK, LAUNCHER, ROOT, WORK, app_args, bundle, java_run, run
from bundle_jars_test import javac
import common

BUNDLE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "script", "bundle")

NAME, VERSION = "bundle-test-multi", "2.1.0+b1"

DESKTOP = """package desk;
public class Desk {
  public static void main(String[] args) {
    java.awt.image.BufferedImage image =
        new java.awt.image.BufferedImage(20, 10, java.awt.image.BufferedImage.TYPE_INT_RGB);
    java.awt.Graphics2D g = image.createGraphics();
    g.setColor(java.awt.Color.RED);
    g.fillRect(0, 0, 5, 5);
    System.out.println("desk " + Integer.toHexString(image.getRGB(1, 1))
        + " headless " + java.awt.GraphicsEnvironment.isHeadless());
  }
}
"""


def png(path, width, height):
    """A PNG of one colour: enough for the icon theme and for the bundle's check."""
    with open(path, "wb") as f:
        f.write(common.png(width, height, lambda x, y: (0x20, 0x60, 0xA0)))


@functools.lru_cache(maxsize=None)
def packaged():
    """The multi-jar program, trained, as a folder and its three packages."""
    here = tempfile.mkdtemp(dir=WORK, prefix="package-")
    out = os.path.join(here, "folder")
    licence = os.path.join(tempfile.mkdtemp(dir=WORK, prefix="licence-"), "LICENSE")
    with open(licence, "w") as f:
        f.write("MIT License\n")
    result = bundle(*app_args("--output", out, "--name", NAME, "--app-version", VERSION, "--vendor",
                              "Bundle Tests <tests@example.org>", "--description", "a program of several jars",
                              "--package", "deb", "--package", "rpm", "--package", "tar.gz",
                              "--about-url", "https://example.org/multi", "--license", "MIT",
                              "--license-file", licence, "--train", "--", "a"), cwd=here)
    assert result.returncode == 0, result.stdout + result.stderr
    return out, {name: os.path.join(here, name) for name in os.listdir(here) if name != "folder"}


def dpkg_deb(*args):
    """dpkg-deb, which reads a package file and installs nothing: its standard output."""
    result = run(["dpkg-deb", *args])
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def release():
    """This machine's Debian release by its code name ("" where it names none)."""
    with open("/etc/os-release") as f:
        fields = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    return fields.get("VERSION_CODENAME", "").strip('"')


def package_root(test, folder):
    """A Debian root of the test's own with `folder` (the packages) read-only at /mnt:
    what dpkg, rpm and update-alternatives change there goes with the test. Of this
    machine's release, whose libraries' versions the packages depend on."""
    if release() not in ("bookworm", "trixie"):
        test.skipTest(f"the packages depend on this machine's libraries; tests/roots/debian.sh makes no root of "
                      f"its release ({release() or 'not Debian'})")
    return common.Root(test, release(), binds=[(folder, "/mnt", True)], dir=WORK)


def as_user(root, *command, env=()):
    """`command` run by the root's ordinary user from their home, as they would."""
    return root.result(["/bin/sh", "-c", 'cd && exec "$@"', "sh", *command], user="tester", env=env)


def lintian(package):
    return run(["lintian", "--fail-on", "error", package])


def elsewhere():
    return tempfile.mkdtemp(dir=WORK, prefix="cwd-")


def needs_root(test):
    return unittest.skipUnless(os.geteuid() == 0, "dpkg -i and training at /opt need root")(test)


@needs_root
class Multi(unittest.TestCase):
    """The multi-jar program, bundled once with all three packages."""

    def test_deb_installed_run_from_path_trained_and_removed_without_a_trace(self):
        folder, packages = packaged()
        deb = packages[f"{NAME}_{VERSION}_amd64.deb"]
        checked = lintian(deb)
        self.assertEqual(checked.returncode, 0, checked.stdout)
        # Nothing on the text the bundle writes itself: a name of 17 letters made its line 83 columns,
        # and an override that missed the launcher is a warning where no runtime file has its tag.
        self.assertEqual([line for line in checked.stdout.splitlines() if line.startswith(("W:", "E:"))
                          and ("extended-description" in line or "override" in line)], [])
        fields = dpkg_deb("-f", deb)
        self.assertIn("libc6", fields)
        self.assertNotIn("libjvm", fields)  # the runtime's own library comes with it
        self.assertIn("\nHomepage: https://example.org/multi\n", fields)
        root = package_root(self, os.path.dirname(deb))
        opt = root.ok(self, "stat -c '%i %f %u %g' /opt")
        root.ok(self, f"dpkg -i /mnt/{os.path.basename(deb)}")
        installed = root.ok(self, f"dpkg -L {NAME}").split()
        # /opt is the system's, not the package's (which dpkg would remove with it
        # where, as on Debian 13, no package ships it).
        self.assertNotIn("/opt", installed)
        self.assertEqual(root.ok(self, f"readlink /usr/bin/{NAME}"), f"/opt/{NAME}/{NAME}\n")
        expected = java_run(["x", "y z"])
        got = as_user(root, NAME, "x", "y z")
        self.assertEqual((got.returncode, got.stdout, got.stderr), (0, expected.stdout, expected.stderr))
        # Trained where it is installed: the program's classes come from the archive.
        logged = as_user(root, "sh", "-c", f"{NAME} > /dev/null && cat /tmp/classes.log",
                         env=["JAVA_TOOL_OPTIONS=-Xlog:class+load:file=/tmp/classes.log"])
        self.assertEqual(logged.returncode, 0, logged.stderr)
        sources = dict(line.split("] ", 1)[-1].strip().split(" source: ")
                       for line in logged.stdout.splitlines() if " source: " in line)
        for name in ("app.Main", "dep.Dep", "extra.Extra"):
            self.assertEqual(sources[name], "shared objects file (top)", name)
        # Modification times as in the folder: the archive checks the jars' times.
        self.assertEqual(int(root.ok(self, f"stat -c %Y /opt/{NAME}/extra/extra.jar")),
                         os.stat(os.path.join(folder, "extra", "extra.jar")).st_mtime_ns // 10**9)
        root.ok(self, f"dpkg -r {NAME}")
        # Folders such as /usr/bin stay; nothing of the program's own does.
        self.assertEqual(root.left_of(self, installed, NAME), [])
        root.ok(self, f"dpkg -P {NAME}")
        self.assertNotEqual(root.run(["dpkg", "-s", NAME])[0], 0)
        self.assertEqual(root.ok(self, "stat -c '%i %f %u %g' /opt"), opt)

    def test_rpm_files_requires_and_a_scratch_root(self):
        folder, packages = packaged()
        rpm = packages[f"{NAME}-{VERSION}-1.x86_64.rpm"]
        files = set(run(["rpm", "-qpl", rpm]).stdout.split())
        self.assertEqual([f for f in files if not f.startswith((f"/opt/{NAME}", "/usr/"))], [])
        for path in (f"/usr/bin/{NAME}", f"/opt/{NAME}/{NAME}", f"/opt/{NAME}/config.json",
                     f"/opt/{NAME}/jre/lib/server/libjvm.so", f"/opt/{NAME}/trained/opt/{NAME}/app.jsa"):
            self.assertIn(path, files)
        # Only the archive made for /opt/<name> is shipped.
        self.assertEqual(sorted(f for f in files if "/trained/" in f),
                         [f"/opt/{NAME}/trained/opt", f"/opt/{NAME}/trained/opt/{NAME}",
                          f"/opt/{NAME}/trained/opt/{NAME}/app.jsa"])
        description = run(["rpm", "-qp", "--qf", "%{DESCRIPTION}", rpm]).stdout
        self.assertEqual([line for line in description.splitlines() if len(line) > 79], [], description)
        # The licence beside the program, its name and the program's page in the header.
        self.assertIn(f"/opt/{NAME}/LICENSE", files)
        self.assertEqual(run(["rpm", "-qp", "--queryformat", "%{LICENSE} %{URL}", rpm]).stdout,
                         "MIT https://example.org/multi")
        requires = run(["rpm", "-qp", "--requires", rpm]).stdout.split("\n")
        self.assertIn("libc.so.6()(64bit)", requires)
        self.assertIn("libz.so.1()(64bit)", requires)
        self.assertEqual([r for r in requires if r.startswith(("libjvm", "libjava", "libjli"))], [])
        root = tempfile.mkdtemp(dir=WORK, prefix="rpm-root-")
        installed = run(["rpm", "--root", root, "--nodeps", "-i", rpm])
        self.assertEqual(installed.returncode, 0, installed.stderr)
        self.assertEqual(os.readlink(os.path.join(root, "usr", "bin", NAME)), f"/opt/{NAME}/{NAME}")
        # Trained again for /opt, with the folder's own VM options.
        with open(os.path.join(root, "opt", NAME, "config.json")) as a, open(os.path.join(folder, "config.json")) as b:
            self.assertEqual(json.load(a), json.load(b))
        self.assertEqual(os.stat(os.path.join(root, "opt", NAME, "extra", "extra.jar")).st_mtime_ns // 10**9,
                         os.stat(os.path.join(folder, "extra", "extra.jar")).st_mtime_ns // 10**9)
        expected = java_run(["x"])
        got = run([os.path.join(root, "opt", NAME, NAME), "x"], cwd=elsewhere())
        self.assertEqual((got.returncode, got.stdout, got.stderr), (0, expected.stdout, expected.stderr))
        removed = run(["rpm", "--root", root, "-e", NAME])
        self.assertEqual(removed.returncode, 0, removed.stderr)
        self.assertEqual([p for p in files if os.path.lexists(root + p)], [])

    def test_tar_gz_unpacked_elsewhere_keeps_modes_and_times(self):
        folder, packages = packaged()
        unpacked = tempfile.mkdtemp(dir=WORK, prefix="tar-")
        with tarfile.open(packages[f"{NAME}-{VERSION}.tar.gz"]) as tar:
            names = tar.getnames()
            self.assertEqual({n.split("/")[0] for n in names}, {f"{NAME}-{VERSION}"})
            tar.extractall(unpacked)
        top = os.path.join(unpacked, f"{NAME}-{VERSION}")
        # The JDK 17 archive serves only at the folder's path: unpacked elsewhere, the program
        # trains in the user's cache instead (user_archive_test.py).
        self.assertNotIn(f"{NAME}-{VERSION}/trained", names)
        for base, dirs, files in os.walk(folder):
            if base == folder:
                dirs.remove("trained")
            for name in dirs + files:
                path = os.path.join(base, name)
                copy = os.path.join(top, os.path.relpath(path, folder))
                a, b = os.lstat(path), os.lstat(copy)
                self.assertEqual(a.st_mode, b.st_mode, path)
                if not os.path.islink(path):  # a link's own time is not restored on unpacking
                    self.assertEqual(a.st_mtime_ns // 10**9, b.st_mtime_ns // 10**9, path)
        expected = java_run(["x"])
        got = run([os.path.join(top, NAME), "x"], cwd=elsewhere(),
                  env=dict(os.environ, XDG_CACHE_HOME=os.path.join(unpacked, "cache")))
        self.assertEqual((got.returncode, got.stdout, got.stderr), (0, expected.stdout, expected.stderr))


@needs_root
class Desktop(unittest.TestCase):
    def test_desktop_program_with_its_entry_and_icon(self):
        work = tempfile.mkdtemp(dir=WORK, prefix="package-desktop-")
        classes = javac(work, {"desk/Desk.java": DESKTOP})
        jar = os.path.join(work, "desk.jar")
        made = run([os.path.join(JDK, "bin", "jar"), "--create", "--file", jar, "-C", classes, "desk"])
        self.assertEqual(made.returncode, 0, made.stderr)
        icon = os.path.join(work, "icon.png")
        png(icon, 48, 48)
        name = "bundle-test-desk"
        out = os.path.join(work, "out")
        result = bundle("--jar", jar, "--main-class", "desk.Desk", "--output", out, "--name", name,
                        "--description", "draws a square", "--icon", icon, "--desktop", "--package", "deb",
                        "--title", " Square C:\\Drawer")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        deb = os.path.join(work, f"{name}_1.0.0_amd64.deb")
        self.assertIn("libx11-6", dpkg_deb("-f", deb, "Depends"))  # java.desktop's libawt_xawt
        unpacked = os.path.join(work, "unpacked")
        dpkg_deb("-x", deb, unpacked)
        entry = os.path.join(unpacked, "usr", "share", "applications", f"{name}.desktop")
        validated = run(["desktop-file-validate", entry])
        self.assertEqual((validated.returncode, validated.stdout), (0, ""))
        with open(entry) as f:
            text = f.read()
        self.assertIn(f"Icon={name}\n", text)
        self.assertIn("\nName=\\sSquare C:\\\\Drawer\n", text)
        with open(icon, "rb") as a, open(os.path.join(unpacked, f"usr/share/icons/hicolor/48x48/apps/{name}.png"),
                                         "rb") as b:
            self.assertEqual(a.read(), b.read())
        root = package_root(self, work)
        # Debian 12's root has java.desktop's libraries; Debian 13's is the release test's,
        # whose apt fetches them, and so does this one.
        install = "dpkg -i" if release() == "bookworm" else "apt-get update -qq && apt-get install -y -qq"
        root.ok(self, f"{install} /mnt/{os.path.basename(deb)}")
        got = as_user(root, name)  # the user's environment has neither DISPLAY nor WAYLAND_DISPLAY
        self.assertEqual((got.returncode, got.stdout), (0, "desk ffff0000 headless true\n"), got.stderr)
        root.ok(self, f"dpkg -P {name}")
        self.assertEqual(root.remains(self, [f"/opt/{name}", f"/usr/bin/{name}",
                                             f"/usr/share/applications/{name}.desktop",
                                             f"/usr/share/icons/hicolor/48x48/apps/{name}.png"]), [])


class Output(unittest.TestCase):
    def test_lintians_count_of_overrides_only_beside_a_finding_and_a_replaced_package_noted(self):
        work = tempfile.mkdtemp(dir=WORK, prefix="package-output-")
        # A lintian that says what Debian 13's does of a clean package, and a finding when asked.
        stub = os.path.join(work, "bin")
        os.makedirs(stub)
        with open(os.path.join(stub, "lintian"), "w") as f:
            f.write('#!/bin/sh\ncase "$1" in --version) echo "Lintian v2.116.3"; exit 0;; esac\n'
                    "echo 'N: 104 hints overridden (85 errors, 5 warnings, 14 info)'\n"
                    '[ -z "$FINDING" ] || echo "W: bundle-test-out: some-warning"\n')
        os.chmod(os.path.join(stub, "lintian"), 0o755)
        deb = os.path.join(work, "bundle-test-out_1.0.0_amd64.deb")
        for folder, finding, shown in (
                ("first", "", []),
                ("second", "1", ["N: 104 hints overridden (85 errors, 5 warnings, 14 info)",
                                 "W: bundle-test-out: some-warning"])):
            with self.subTest(folder=folder):
                result = run([sys.executable, BUNDLE, "--launcher", os.environ["LAUNCHER"],
                              *app_args("--output", os.path.join(work, folder), "--jdk", JDK,
                                        "--name", "bundle-test-out", "--package", "deb")],
                             env=dict(os.environ, PATH=stub + os.pathsep + os.environ["PATH"], FINDING=finding))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual([line for line in result.stdout.splitlines() if line.startswith(("N:", "W:"))],
                                 shown)
                replaced = f"jarwick: note: {deb} exists: it is replaced by the one made now"
                self.assertEqual(replaced in result.stderr.splitlines(), folder == "second", result.stderr)
                self.assertTrue(os.path.isfile(deb))


@needs_root
class Alternatives(unittest.TestCase):
    def test_a_command_named_like_the_systems_lives_beside_it_and_gives_it_back(self):
        # The system's command: an alternatives group of the root's, as Debian's java or editor.
        name = "bundle-test-alt"
        work = tempfile.mkdtemp(dir=WORK, prefix="package-alt-")
        root = package_root(self, work)
        # The system's program where systems keep theirs: rpm 4.20 (Debian 13) runs the
        # package's scripts with /tmp and /home of their own, and update-alternatives
        # drops an alternative that it cannot see.
        system_folder = f"/usr/local/lib/{name}"
        theirs, helper = f"{system_folder}/theirs", f"{system_folder}/helper"
        with open(os.path.join(work, "theirs"), "w") as f:
            f.write("#!/bin/sh\necho the system\\'s\n")
        root.ok(self, f"mkdir {system_folder} && install -m 755 /mnt/theirs {theirs} && cp {theirs} {helper} && "
                      f"update-alternatives --install /usr/bin/{name} {name} {theirs} 50")
        out = os.path.join(work, "folder")
        # The bundle sees the root's alternatives groups as this machine's.
        result = root.result(["/bin/sh", "-ec", 'for d in /var/lib/dpkg/alternatives /etc/alternatives; do '
                              'mount --bind -o ro "$ROOT$d" "$d"; done; exec "$@"', "sh",
                              sys.executable, BUNDLE, "--launcher", LAUNCHER,
                              *app_args("--output", out, "--jdk", JDK, "--name", name, "--desktop", "--package", "deb",
                                        "--package", "rpm")], where="host")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(f"jarwick: note: /usr/bin/{name}, the alternatives group {name}: a command of this machine "
                      "already; the packages install theirs through update-alternatives", result.stderr)
        deb, rpm = os.path.join(work, f"{name}_1.0.0_amd64.deb"), os.path.join(work, f"{name}-1.0.0-1.x86_64.rpm")
        # Neither package has /usr/bin/NAME as a file of its own, which dpkg would write over the system's link.
        self.assertNotIn(f"./usr/bin/{name}", dpkg_deb("-c", deb))
        self.assertNotIn(f"/usr/bin/{name}", run(["rpm", "-qpl", rpm]).stdout.split())
        unpacked = os.path.join(work, "unpacked")
        dpkg_deb("-x", deb, unpacked)
        with open(os.path.join(unpacked, "usr", "share", "applications", f"{name}.desktop")) as f:
            self.assertIn(f"Exec=/opt/{name}/{name} %F\n", f.read())  # its own, whichever /usr/bin gives
        expected = java_run(["x"])
        # This machine's rpm installs into the root, whose update-alternatives its scripts run.
        installs = [("dpkg", f"dpkg -i /mnt/{os.path.basename(deb)}", f"dpkg -P {name}", "chroot"),
                    ("rpm", f'rpm --root "$ROOT" --nodeps -i {common.q(rpm)}', f'rpm --root "$ROOT" -e {name}', "host")]
        for tool, install, remove, where in installs:
            with self.subTest(package=tool):
                root.ok(self, install, where=where)
                got = as_user(root, name, "x")
                self.assertEqual((got.returncode, got.stdout, got.stderr), (0, expected.stdout, expected.stderr))
                group = root.ok(self, f"update-alternatives --query {name}")
                self.assertIn(f"Alternative: {theirs}\nPriority: 50\n", group)
                self.assertIn(f"Value: /opt/{name}/{name}\n", group)
                root.ok(self, remove, where=where)
                self.assertEqual(as_user(root, name).stdout, "the system's\n")
                self.assertEqual(root.remains(self, [f"/opt/{name}"]), [])

        # A group whose alternatives bring a further link (as Debian's mvn brings mvnDebug and
        # its manual page): the system's stays chosen, and so its link stays.
        root.ok(self, f"update-alternatives --install /usr/bin/{name} {name} {theirs} 50 "
                      f"--slave /usr/bin/{name}-helper {name}-helper {helper}")
        installed = root.result(["dpkg", "-i", f"/mnt/{os.path.basename(deb)}"])
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        self.assertIn(f"{name}: the system's {name} stays chosen, with the links its alternatives bring; "
                      f"update-alternatives --config {name} chooses /opt/{name}/{name}\n", installed.stderr)
        group = root.ok(self, f"update-alternatives --query {name}")
        self.assertIn(f"Value: {theirs}\n", group)
        self.assertIn(f"Alternative: /opt/{name}/{name}\nPriority: 49\n", group)
        self.assertEqual(root.ok(self, f"realpath /usr/bin/{name}-helper"), helper + "\n")
        self.assertEqual(as_user(root, name).stdout, "the system's\n")
        root.ok(self, f"dpkg -P {name}")
        self.assertEqual(root.ok(self, f"realpath /usr/bin/{name}-helper"), helper + "\n")


@needs_root
class Upgrade(unittest.TestCase):
    """A newer version installed over the older: its files, the older's that it lacks
    gone, its command run from PATH; by dpkg in a Debian root, by rpm -U in a scratch root."""

    def test_newer_deb_and_rpm_replace_the_older(self):
        work = tempfile.mkdtemp(dir=WORK, prefix="package-upgrade-")
        name = "bundle-test-upgrade"
        notes = os.path.join(work, "notes-1.0.0.txt")
        with open(notes, "w") as f:
            f.write("only in 1.0.0\n")
        packages = {}
        for version, extra in (("1.0.0", ["--app-content", notes]), ("1.0.1", [])):
            here = os.path.join(work, version)
            os.makedirs(here)
            result = bundle(*app_args("--output", os.path.join(here, "folder"), "--name", name, "--app-version",
                                      version, "--argument", f"release-{version}", "--package", "deb", "--package",
                                      "rpm", *extra), cwd=here)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            packages[version] = (os.path.join(here, f"{name}_{version}_amd64.deb"),
                                 os.path.join(here, f"{name}-{version}-1.x86_64.rpm"))
        old = f"/opt/{name}/notes-1.0.0.txt"
        expected = java_run(["release-1.0.1", "x"]).stdout

        debian = package_root(self, work)
        debian.ok(self, f"dpkg -i /mnt/1.0.0/{os.path.basename(packages['1.0.0'][0])}")
        self.assertEqual(debian.remains(self, [old]), [(old, False)])
        debian.ok(self, f"dpkg -i /mnt/1.0.1/{os.path.basename(packages['1.0.1'][0])}")
        self.assertEqual(debian.ok(self, f"dpkg-query -W -f '${{Version}}' {name}"), "1.0.1")
        self.assertEqual(debian.remains(self, [old]), [])
        got = as_user(debian, name, "x")
        self.assertEqual((got.returncode, got.stdout, got.stderr), (0, expected, ""))

        root = tempfile.mkdtemp(dir=WORK, prefix="rpm-root-")
        for option, (_, rpm) in (("-i", packages["1.0.0"]), ("-U", packages["1.0.1"])):
            put = run(["rpm", "--root", root, "--nodeps", option, rpm])
            self.assertEqual(put.returncode, 0, put.stderr)
        self.assertEqual(run(["rpm", "--root", root, "-q", "--qf", "%{VERSION}", name]).stdout, "1.0.1")
        self.assertFalse(os.path.lexists(root + old))
        got = run([os.path.join(root, "opt", name, name), "x"], cwd=elsewhere())
        self.assertEqual((got.returncode, got.stdout, got.stderr), (0, expected, ""))


class Named(unittest.TestCase):
    def test_a_package_named_apart_from_its_command(self):
        work = tempfile.mkdtemp(dir=WORK, prefix="package-named-")
        result = bundle(*app_args("--output", os.path.join(work, "folder"), "--name", "tool",
                                  "--package-name", "bundle-test-tool", "--desktop", "--package", "deb"))
        self.assertEqual(result.returncode, 0, result.stderr)
        deb = os.path.join(work, "bundle-test-tool_1.0.0_amd64.deb")
        self.assertEqual(run(["dpkg-deb", "-f", deb, "Package"]).stdout, "bundle-test-tool\n")
        listed = [line.split()[5:] for line in run(["dpkg-deb", "-c", deb]).stdout.splitlines()]
        self.assertIn(["./usr/bin/tool", "->", "/opt/bundle-test-tool/tool"], listed)
        self.assertIn(["./opt/bundle-test-tool/tool"], listed)
        unpacked = os.path.join(work, "unpacked")
        dpkg_deb("-x", deb, unpacked)
        with open(os.path.join(unpacked, "usr", "share", "applications", "bundle-test-tool.desktop")) as f:
            entry = f.read()
        self.assertIn("\nName=tool\n", entry)
        self.assertIn("\nExec=tool %F\n", entry)


class BadInput(unittest.TestCase):
    def test_a_name_apt_knows_from_the_vendors_own_repository_is_the_vendors(self):
        sys.path.insert(0, os.path.join(ROOT, "script"))
        from bundler.package import linux

        # A build machine with the program's own release folder enrolled: apt knows the
        # package, dpkg has none installed.
        tools = tempfile.mkdtemp(dir=WORK, prefix="package-apt-")
        record = "Package: hello\nVersion: 1.0.1\nMaintainer: Hi Ltd <hi@example.com>\nFilename: deb/hello.deb\n"
        for name, script in (("apt-cache", f"printf '{record}'"), ("dpkg-query", "exit 1")):
            with open(os.path.join(tools, name), "w") as f:
                f.write(f"#!/bin/sh\n{script}\n")
            os.chmod(os.path.join(tools, name), 0o755)
        path = os.environ["PATH"]
        os.environ["PATH"] = tools + os.pathsep + path
        self.addCleanup(os.environ.__setitem__, "PATH", path)
        for vendor, expected in (("Hi Ltd <hi@example.com>", None), (None, "known to apt (version 1.0.1)"),
                                 ("Other Ltd <other@example.com>", "known to apt (version 1.0.1)")):
            with self.subTest(vendor=vendor):
                self.assertEqual(linux.distribution_package("hello", vendor), expected)

    def test_one_line_and_neither_folder_nor_package(self):
        work = tempfile.mkdtemp(dir=WORK, prefix="package-bad-")
        scratch = tempfile.mkdtemp(dir=WORK, prefix="package-bad-tools-")
        not_png = os.path.join(scratch, "icon.png")
        with open(not_png, "w") as f:
            f.write("GIF89a")
        oblong = os.path.join(scratch, "oblong.png")
        png(oblong, 48, 32)
        # PATHs without one tool each: the bundle checks them before it makes anything.
        paths = {}
        for missing in ("dpkg-deb", "lintian", "rpmbuild"):
            tools = os.path.join(scratch, "no-" + missing)
            os.makedirs(tools)
            for tool in ("dpkg-deb", "dpkg-shlibdeps", "lintian", "rpmbuild"):
                if tool != missing:
                    os.symlink(shutil.which(tool), os.path.join(tools, tool))
            paths[missing] = tools
        # A lintian that finds an error: the package is made, and then neither it nor the folder stays.
        erring = os.path.join(scratch, "erring")
        os.makedirs(erring)
        with open(os.path.join(erring, "lintian"), "w") as f:
            f.write("#!/bin/sh\necho 'E: bundle-test-bad: some-error'\nexit 2\n")
        os.chmod(os.path.join(erring, "lintian"), 0o755)
        paths["erring"] = erring + os.pathsep + os.environ["PATH"]
        out = os.path.join(work, "out")
        cases = [
            (["--package", "deb", "--app-version", "v1"], "--app-version v1: a Debian version starts with a digit",
             None),
            (["--package", "deb", "--app-version", "1.0_beta"], "--app-version 1.0_beta: a Debian version", None),
            (["--package", "rpm", "--app-version", "1.0-2"], "--app-version 1.0-2: an RPM version has only", None),
            (["--package", "deb", "--name", "My_App"], "--name My_App: a Debian package name", None),
            (["--package", "deb", "--title", "two\nlines"], "--title 'two\\nlines': it must be one line of UTF-8 text, without control "
             "characters (a line break cannot go into the name a person reads)", None),
            (["--package", "deb", "--icon", not_png], f"--icon {not_png}: not a PNG image", None),
            (["--package", "rpm", "--icon", oblong], f"--icon {oblong}: a 48x32 image", None),
            # Every tool missing is named at once, with the one command that brings them all.
            (["--package", "deb"], "missing tools: dpkg-deb (dpkg), xz (xz-utils); install them with: "
             "sudo apt install dpkg xz-utils", paths["dpkg-deb"]),
            (["--package", "deb", "--package", "rpm", "--desktop"],
             "missing tools: lintian (lintian), xz (xz-utils), desktop-file-validate (desktop-file-utils); "
             "install them with: sudo apt install lintian xz-utils desktop-file-utils", paths["lintian"]),
            (["--package", "tar.gz", "--package", "rpm"], "missing tools: rpmbuild (rpm); install them with: "
             "sudo apt install rpm", paths["rpmbuild"]),
            (["--package", "tar.gz", "--package", "deb", "--name", "bundle-test-bad"],
             "lintian finds errors in bundle-test-bad_1.0.0_amd64.deb", paths["erring"]),
            # dpkg: a package every Debian system has installed.
            (["--package", "deb", "--name", "dpkg"], "--name dpkg: that is the name of a package of this system's "
             "distribution, installed here (version ", None),
            (["--package", "rpm", "--name", "tool", "--package-name", "dpkg"], "--package-name dpkg: that is the "
             "name of a package of this system's distribution, installed here (version ", None),
            (["--package", "deb", "--name", "tool", "--package-name", "My_App"],
             "--package-name My_App: a Debian package name", None),
        ]
        # A package of the distribution that is not installed, where apt's lists have it.
        shown = run(["apt-cache", "show", "--no-all-versions", "cowsay"]).stdout
        if "\nFilename: " in shown and run(["dpkg-query", "-W", "cowsay"]).returncode != 0:
            cases.append((["--package", "deb", "--name", "cowsay"], "--name cowsay: that is the name of a package "
                          "of this system's distribution, known to apt (version ", None))
        else:
            print("not tried: a name known to apt only (apt's lists lack cowsay, or it is installed)")
        for args, message, path in cases:
            with self.subTest(message=message):
                env = dict(os.environ, PATH=path) if path else None
                result = run([sys.executable, os.path.join(os.path.dirname(os.path.dirname(
                    os.path.abspath(__file__))), "script", "bundle"), "--launcher", os.environ["LAUNCHER"],
                    *app_args("--output", out, "--jdk", JDK, *args)], env=env)
                common.refused(self, result, message)
                self.assertEqual(os.listdir(work), [])


if __name__ == "__main__":
    import runner

    runner.main()
