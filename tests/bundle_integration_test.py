"""What a Linux package ties into the system beyond its files: the menu entry that
matches the program's windows (checked under Xvfb), its file types as xdg-mime
resolves them, a service's systemd unit and maintainer scripts, and the faults in
the options that stop the bundle before anything is made. The packages are
installed in a Debian 12 root of each test's own, never on this machine. Needs
root (the root's namespaces, training at /opt)."""

import os
import pwd
import json
import re
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree
import zipfile

from bundle_test import BUNDLE, JDK, LAUNCHER, ROOT, WORK, app_args, bundle, java_feature, run
from bundle_jars_test import javac
from bundle_package_test import lintian, needs_root, png
import common
import xvfb

VIEWER = """package desk;
public class Viewer {
  public static void main(String[] args) {
    java.awt.Frame frame = new java.awt.Frame("viewer");
    frame.setSize(120, 80);
    frame.setVisible(true);
    System.out.println("shown");
  }
}
"""

# A program that names its windows itself, as programs do through AWT's X11 toolkit
# (its class name field, before the first window), much as SWT and GTK name them
# after the program rather than the main class: the menu entry must follow.
NAMED = """package desk;
public class Named {
  public static void main(String[] args) throws Exception {
    java.awt.Toolkit.getDefaultToolkit();
    java.lang.reflect.Field name = Class.forName("sun.awt.X11.XToolkit").getDeclaredField("awtAppClassName");
    name.setAccessible(true);
    name.set(null, "Drawing-Board");
    java.awt.Frame frame = new java.awt.Frame("viewer");
    frame.setSize(120, 80);
    // "late": no window in the run at /opt (as where it maps only after the run is ended).
    if (!(args.length > 0 && args[0].equals("late") && System.getProperty("java.home").startsWith("/opt/"))) {
      frame.setVisible(true);
    }
    // A training run ends by itself: at once where it shows no window, else once the
    // test has made the file args[1], on the bundle's word that it read the class (a
    // run after that one is watched no more); after two minutes whatever the bundle said.
    if (args.length > 0) {
      long deadline = System.nanoTime() + 120_000_000_000L;
      while (frame.isVisible() && !java.nio.file.Files.exists(java.nio.file.Path.of(args[1]))
          && System.nanoTime() < deadline) {
        Thread.sleep(50);
      }
      System.exit(0);
    }
  }
}
"""

SERVER = """package srv;
public class Server {
  public static void main(String[] args) throws Exception {
    java.nio.file.Files.writeString(java.nio.file.Path.of("state.txt"), String.join("|", args) + "\\n");
    // As a server keeps its data: under the home folder, and beside it through HOME.
    String home = System.getProperty("user.home");
    java.nio.file.Files.createDirectories(java.nio.file.Path.of(home, ".server"));
    java.nio.file.Files.writeString(java.nio.file.Path.of(home, ".server", "data"), System.getenv("HOME") + "\\n");
    System.out.println("serving with the home " + home);
    if (!args[0].equals("--once")) Thread.sleep(Long.MAX_VALUE);
  }
}
"""


def program(name, sources, main):
    work = tempfile.mkdtemp(dir=WORK, prefix=f"integration-{name}-")
    classes = javac(work, sources)
    jar = os.path.join(work, f"{name}.jar")
    made = run([os.path.join(JDK, "bin", "jar"), "--create", "--file", jar, "--main-class", main,
                "-C", classes, main.split(".")[0]])
    assert made.returncode == 0, made.stderr
    return work, jar


def entry(path):
    with open(path) as f:
        return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)


def window_class(test, command, cwd, display=None):
    """The WM_CLASS of the "viewer" window that `command` opens, on a display of its own
    (or on `display`)."""
    shown = xvfb.shown_class(test, display or xvfb.start(test), "viewer", command, cwd)
    return [w.strip().strip('"') for w in shown.split("=", 1)[1].split(",")]


def installed(test, deb, windows=False):
    """A Debian 12 root of the test's own where dpkg has installed `deb` (its triggers
    run there, against the root's databases). With `windows`, the host's X sockets are
    seen in it (start the display first: it makes their folder), so that a program
    installed there opens its window on the test's display."""
    sockets = [("/tmp/.X11-unix", "/tmp/.X11-unix", True)] if windows else []
    root = common.Root(test, "bookworm", binds=sockets)
    root.ok(test, f'cp {shlex.quote(deb)} "$ROOT/root/"', where="host")
    root.ok(test, f"dpkg -i /root/{shlex.quote(os.path.basename(deb))}")
    return root


def in_root_window_class(test, root, command, display):
    """window_class of `command` run in `root` on `display`."""
    return window_class(test, root.command(command, env=[f"DISPLAY={display}"]), None, display)


def copied_out(test, root, path):
    """The host's copy of the file at `path` in `root`, to be read as it is there."""
    here = tempfile.mkdtemp(dir=WORK, prefix="from-root-")
    root.ok(test, f'cp "$ROOT"{shlex.quote(path)} {shlex.quote(here)}/', where="host")
    return os.path.join(here, os.path.basename(path))


def xdg_mime(root, *query):
    """What xdg-mime answers in `root` outside any desktop (no desktop's variables, as
    the root's runs have none): from the root's shared databases."""
    return root.result(["xdg-mime", "query", *query], env=["HOME=/root"]).stdout.strip()


@needs_root
class DesktopEntry(unittest.TestCase):
    def test_entry_matches_the_window_and_opens_its_file_types_and_all_goes_with_the_package(self):
        work, jar = program("viewer", {"desk/Viewer.java": VIEWER}, "desk.Viewer")
        name = "bundle-test-viewer"
        icon = os.path.join(work, "icon.png")
        png(icon, 32, 32)
        result = bundle("--jar", jar, "--output", os.path.join(work, "out"), "--name", name, "--desktop",
                        "--icon", icon, "--description", "views test drawings", "--category", "Graphics",
                        "--category", "Video", "--file-association", "btvw,btvx=application/x-bundle-test-view,Test view",
                        "--file-association", ".btv2=image/x-bundle-test-two", "--package", "deb",
                        "--package", "rpm")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        deb = os.path.join(work, f"{name}_1.0.0_amd64.deb")
        checked = lintian(deb)
        self.assertEqual(checked.returncode, 0, checked.stdout)
        display = xvfb.start(self)
        root = installed(self, deb, windows=True)
        desktop = f"/usr/share/applications/{name}.desktop"
        fields = entry(copied_out(self, root, desktop))
        self.assertEqual(fields["Categories"], "AudioVideo;Graphics;Video;")
        self.assertEqual(fields["MimeType"], "application/x-bundle-test-view;image/x-bundle-test-two;")
        # The installed program's window has the class the entry names.
        self.assertEqual(in_root_window_class(self, root, [name], display), [fields["StartupWMClass"]] * 2)

        # dpkg's triggers have updated the databases: the types are known and open with the program.
        # A type of two extensions is known by either.
        for extension, mime in (("btvw", "application/x-bundle-test-view"), ("btvx", "application/x-bundle-test-view"),
                                ("BTV2", "image/x-bundle-test-two")):
            with self.subTest(mime=mime):
                document = f"/root/documents/a drawing.{extension}"
                root.ok(self, f"mkdir -p /root/documents && : > {shlex.quote(document)}")
                self.assertEqual(xdg_mime(root, "filetype", document), mime)
                self.assertEqual(xdg_mime(root, "default", mime), f"{name}.desktop")

        # The .rpm installed by rpm in a root of its own (the files alone: no scriptlet, no
        # dependency there) puts the same entry and types in the same places.
        rpm_root = tempfile.mkdtemp(dir=WORK, prefix="rpm-root-")
        self.addCleanup(shutil.rmtree, rpm_root, True)
        put = run(["rpm", "--root", rpm_root, "--nodeps", "--noscripts", "-i",
                   os.path.join(work, f"{name}-1.0.0-1.x86_64.rpm")])
        self.assertEqual(put.returncode, 0, put.stderr)  # (Debian's rpm warns that alien is the tool)
        self.assertEqual(entry(rpm_root + desktop), fields)
        self.assertEqual(fields["Exec"], f"{name} %F")
        with open(os.path.join(rpm_root, "usr", "share", "mime", "packages", f"{name}.xml")) as f:
            types = xml.etree.ElementTree.fromstring(f.read())
        space = "{http://www.freedesktop.org/standards/shared-mime-info}"
        described = [(t.get("type"), t.findtext(space + "comment"), [g.get("pattern") for g in t.iter(space + "glob")])
                     for t in types]
        self.assertEqual(described, [("application/x-bundle-test-view", "Test view", ["*.btvw", "*.btvx"]),
                                     ("image/x-bundle-test-two", "BTV2 file of bundle-test-viewer", ["*.btv2"])])
        for shared in (desktop, f"/usr/share/mime/packages/{name}.xml"):
            with open(copied_out(self, root, shared), "rb") as f, open(rpm_root + shared, "rb") as g:
                self.assertEqual(g.read(), f.read(), shared)

        files = root.ok(self, f"dpkg -L {name}").split()
        root.ok(self, f"dpkg -P {name}")
        self.assertEqual(root.left_of(self, files, name), [])
        for database in ("/usr/share/applications/mimeinfo.cache", "/usr/share/mime/globs2"):
            with open(copied_out(self, root, database)) as f:
                self.assertNotIn("bundle-test", f.read(), database)
        self.assertEqual(root.remains(self, ["/usr/share/mime/application/x-bundle-test-view.xml",
                                             "/usr/share/mime/image/x-bundle-test-two.xml"]), [])
        self.assertEqual(xdg_mime(root, "default", "application/x-bundle-test-view"), "")


@needs_root
class WindowClass(unittest.TestCase):
    def test_the_entry_has_the_class_the_training_runs_windows_have(self):
        work, jar = program("named", {"desk/Named.java": NAMED}, "desk.Named")
        name = "bundle-test-named"
        # A display of the bundle's own, where the training runs (at /opt and the folder's)
        # open their window: both, or only the folder's, which comes after the package's
        # tree is made.
        display = xvfb.start(self)
        # "folder": a class path folder, for which JDK 17 writes no archive: the run is
        # made all the same, for the class alone.
        more = os.path.join(work, "more")
        os.makedirs(more)
        with open(os.path.join(more, "board.properties"), "w") as f:
            f.write("size=8\n")
        for case, extra in (("both", []), ("late", []), ("folder", ["--class-path", more])):
            with self.subTest(case=case):
                out = tempfile.mkdtemp(dir=work, prefix="out-")
                # Where the training runs see it as it is made: not under /tmp, which
                # they see as it was when they started.
                signs = tempfile.mkdtemp(dir="/run", prefix="bundle-test-signs-")
                self.addCleanup(shutil.rmtree, signs, True)
                seen = os.path.join(signs, "seen")
                result = common.bundle_telling([sys.executable, os.path.join(ROOT, "script", "bundle"), "--launcher",
                                         os.environ["LAUNCHER"], "--jdk", JDK, "--jar", jar, *extra, "--output",
                                         os.path.join(out, "app"), "--name", name, "--desktop", "--description",
                                         "draws test boards", "--package", "deb",
                                         "--vm-option", "--add-opens=java.desktop/sun.awt.X11=ALL-UNNAMED",
                                         "--train", "--", case, seen], work, dict(os.environ, DISPLAY=display),
                                        seen)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertEqual("jarwick: note: no training: the class path holds the folder" in result.stderr,
                                 case == "folder", result.stderr)
                self.assertIn("training: the program's windows have the class Drawing-Board", result.stdout)
                unpacked = os.path.join(out, "unpacked")
                run(["dpkg-deb", "-x", os.path.join(out, f"{name}_1.0.0_amd64.deb"), unpacked])
                fields = entry(os.path.join(unpacked, "usr", "share", "applications", f"{name}.desktop"))
                self.assertEqual(fields["StartupWMClass"], "Drawing-Board")
                if case == "both":
                    self.assertEqual(window_class(self, [os.path.join(out, "app", name)], work, display),
                                     [fields["StartupWMClass"]] * 2)


    def test_without_a_display_the_entry_has_awts_class_and_a_note_names_the_other_toolkit(self):
        work, jar = program("viewer", {"desk/Viewer.java": VIEWER}, "desk.Viewer")
        lib = os.path.join(work, "lib")
        os.makedirs(lib)
        # SWT's jar as Debian names it (libswt-gtk-4-java): only its name counts.
        with zipfile.ZipFile(os.path.join(lib, "swt-gtk-4.26.jar"), "w") as z:
            z.writestr("org/eclipse/swt/SWT.class", b"")
        name = "bundle-test-swt"
        cases = [([], "desk-Viewer", True), (["--window-class", "Viewer"], "Viewer", False)]
        for args, wanted, noted in cases:
            with self.subTest(args=args):
                out = tempfile.mkdtemp(dir=work, prefix="out-")
                result = bundle("--jar", jar, "--app-content", lib, "--output", os.path.join(out, "app"), "--name",
                                name, "--desktop", "--package", "rpm", *args, cwd=out)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertEqual("the program ships SWT (swt-gtk-4.26.jar)" in result.stderr, noted, result.stderr)
                # The payload as cpio: the entry's text lies in it as it is.
                payload = subprocess.run(["rpm2cpio", os.path.join(out, f"{name}-1.0.0-1.x86_64.rpm")],
                                         capture_output=True, check=True).stdout
                self.assertIn(f"StartupWMClass={wanted}\n".encode(), payload)


def exec_start(unit):
    """The unit's command line, unquoted as systemd does for what the bundle writes."""
    line = next(line for line in unit.splitlines() if line.startswith("ExecStart="))
    return [w.replace("%%", "%").replace("$$", "$") for w in shlex.split(line.split("=", 1)[1])]


@needs_root
class Service(unittest.TestCase):
    def test_server_unit_enabled_run_by_hand_and_forgotten_at_purge(self):
        work, jar = program("server", {"srv/Server.java": SERVER}, "srv.Server")
        name = "bundle-test-server"
        arguments = ["--once", "100%", 'a "b" $HOME\\x']
        # systemd's specifiers in the description stay text, as in the command line.
        result = bundle("--jar", jar, "--output", os.path.join(work, "out"), "--name", name, "--description",
                        "serves test data, 100% as %n", "--service", *[f"--service-argument={a}" for a in arguments],
                        "--package", "deb", "--package", "rpm")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        deb = os.path.join(work, f"{name}_1.0.0_amd64.deb")
        checked = lintian(deb)
        self.assertEqual(checked.returncode, 0, checked.stdout)
        unit_path = f"/usr/lib/systemd/system/{name}.service"
        wants = f"/etc/systemd/system/multi-user.target.wants/{name}.service"
        helper_state = [f"/var/lib/systemd/deb-systemd-helper-enabled/{name}.service.dsh-also",
                        f"/var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/{name}.service"]
        root = installed(self, deb)
        with self.subTest("systemd-analyze verify"):
            if not shutil.which("systemd-analyze"):
                self.skipTest("systemd-analyze is not installed (Debian package systemd)")
            # This machine's systemd (the root has none) on the installed unit, the root's /opt
            # over this one's in the run's own mount namespace: the command it names is there.
            verified = root.result(["/bin/sh", "-ec", 'mount --bind "$ROOT/opt" /opt; '
                                    'exec systemd-analyze verify "$ROOT$0"', unit_path], where="host")
            self.assertEqual((verified.returncode, verified.stderr), (0, ""))
        # Enabled as Debian's postinst enables it (no systemd runs there to start it).
        self.assertEqual(root.ok(self, f"readlink -f {wants}"), root.ok(self, f"readlink -f {unit_path}"))
        self.assertEqual([p for p, _ in root.remains(self, helper_state)], helper_state)
        with open(copied_out(self, root, unit_path)) as f:
            unit = f.read()
        self.assertIn("SuccessExitStatus=143\n", unit)
        self.assertIn("\nDescription=serves test data, 100%% as %%n\n", unit)
        command = exec_start(unit)
        self.assertEqual(command, [f"/opt/{name}/{name}", *arguments])
        # The unit's command, run as systemd runs it for a dynamic user: a fresh uid that no
        # user entry names, its state folder made for it, the unit's environment and folder.
        settings = [line.split("=", 1) for line in unit.splitlines() if "=" in line]
        self.assertEqual([v for k, v in settings if k in ("StateDirectory", "WorkingDirectory", "Environment")],
                         [name, f"/var/lib/{name}", f"HOME=/var/lib/{name}",
                          f"JAVA_TOOL_OPTIONS=-Duser.home=/var/lib/{name}"])
        state = f"/var/lib/{name}"
        uid = 61999  # in systemd's range for dynamic users
        # (mkdir fails where the package left the folder made.)
        root.ok(self, f"mkdir -m 700 {state} && chown {uid}:{uid} {state}")
        environment = {"PATH": "/usr/bin:/bin", **dict(v.split("=", 1) for k, v in settings if k == "Environment")}
        ran = root.result(["/bin/sh", "-ec", 'cd "$0" && exec env -i "$@"', state,
                           *[f"{k}={v}" for k, v in environment.items()],
                           "setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", *command])
        self.assertEqual((ran.returncode, ran.stdout, ran.stderr),
                         (0, f"serving with the home {state}\n", f"Picked up JAVA_TOOL_OPTIONS: -Duser.home={state}\n"))
        with open(copied_out(self, root, f"{state}/state.txt")) as f:
            self.assertEqual(f.read(), "|".join(arguments) + "\n")
        with open(copied_out(self, root, f"{state}/.server/data")) as f:
            self.assertEqual(f.read(), f"{state}\n")

        root.ok(self, f"dpkg -r {name}")
        self.assertEqual(root.remains(self, [unit_path]), [])
        root.ok(self, f"dpkg -P {name}")
        self.assertEqual(root.remains(self, [wants, *helper_state]), [])

        # The .rpm's scriptlets, each run on each branch with a systemctl that records its
        # calls, in a mount namespace whose /run shows a running systemd or none.
        rpm = os.path.join(work, f"{name}-1.0.0-1.x86_64.rpm")
        self.assertIn(unit_path, run(["rpm", "-qpl", rpm]).stdout.split())
        tools = tempfile.mkdtemp(dir=WORK, prefix="systemctl-")
        calls = os.path.join(tools, "calls")
        with open(os.path.join(tools, "systemctl"), "w") as f:
            f.write(f'#!/bin/sh\necho "$*" >> {calls}\n')
        os.chmod(os.path.join(tools, "systemctl"), 0o755)
        env = dict(os.environ, PATH=tools + os.pathsep + os.environ["PATH"])
        unit = f"{name}.service"
        cases = [("POSTIN", "1", False, [f"--no-reload enable {unit}"]),
                 ("POSTIN", "1", True, [f"--no-reload enable {unit}", "daemon-reload", f"start {unit}"]),
                 ("POSTIN", "2", False, []), ("POSTIN", "2", True, []),
                 ("PREUN", "0", False, [f"--no-reload disable {unit}"]),
                 ("PREUN", "0", True, [f"--no-reload disable {unit}", f"stop {unit}"]),
                 ("PREUN", "1", False, []), ("PREUN", "1", True, []),
                 ("POSTUN", "0", False, []), ("POSTUN", "0", True, ["daemon-reload"]),
                 ("POSTUN", "1", False, []), ("POSTUN", "1", True, ["daemon-reload", f"try-restart {unit}"])]
        for tag, count, systemd, expected in cases:
            with self.subTest(scriptlet=tag, count=count, systemd=systemd):
                script = run(["rpm", "-qp", "--queryformat", f"%{{{tag}}}", rpm]).stdout
                self.assertTrue(script.strip() and script != "(none)", script)
                if os.path.exists(calls):
                    os.remove(calls)
                booted = "mkdir -p /run/systemd/system && " if systemd else ""
                ran = run(["unshare", "--mount", "--propagation", "private", "sh", "-ec",
                           f'mount -t tmpfs tmpfs /run && {booted}exec sh -ec "$0" scriptlet "$1"', script, count],
                          env=env)
                self.assertEqual((ran.returncode, ran.stderr), (0, ""))
                recorded = []
                if os.path.exists(calls):
                    with open(calls) as f:
                        recorded = f.read().splitlines()
                self.assertEqual(recorded, expected)


@needs_root
class BootedService(unittest.TestCase):
    def test_started_at_install_restarted_at_upgrade_and_failure_stopped_at_removal(self):
        work, jar = program("booted", {"srv/Server.java": SERVER}, "srv.Server")
        name = "bundle-test-booted"
        unit = f"{name}.service"
        root = common.Root(self, "bookworm")
        for version in ("1.0.0", "1.0.1"):
            result = bundle("--jar", jar, "--output", os.path.join(work, version, "out"), "--name", name,
                            "--app-version", version, "--service", "--service-argument", "serve", "--package", "deb")
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            deb = os.path.join(work, version, f"{name}_{version}_amd64.deb")
            root.ok(self, f'cp {shlex.quote(deb)} "$ROOT/root/"', where="host")
        booted = root.boot(self)

        def state():
            shown = booted.ok(self, f"systemctl show -p LoadState,ActiveState,Result,MainPID,ExecMainCode,"
                                    f"ExecMainStatus,UnitFileState {unit}")
            return dict(line.split("=", 1) for line in shown.splitlines())

        def serving(action, before=None):
            """The program's process once `action` (a shell line) has it written its state
            anew (its VM is up, its SIGTERM handler in place): another than `before`."""
            booted.ok(self, f"rm -f /var/lib/{name}/state.txt; {action}")

            def up():
                now = state()
                return now["ActiveState"] == "active" and now["MainPID"] not in ("0", before) and \
                    booted.run(["cat", f"/var/lib/{name}/state.txt"]) == (0, "serve\n") and now
            return common.wait_for(self, up, f"{unit} serving after {action}")

        first = serving(f"dpkg -i /root/{name}_1.0.0_amd64.deb")
        self.assertEqual((first["LoadState"], first["UnitFileState"]), ("loaded", "enabled"))
        upgraded = serving(f"dpkg -i /root/{name}_1.0.1_amd64.deb", first["MainPID"])
        self.assertEqual(booted.ok(self, f"dpkg-query -W -f '${{Version}}' {name}"), "1.0.1")
        # Restart=on-failure: killed, it comes back.
        serving(f"kill -KILL {upgraded['MainPID']}", upgraded["MainPID"])
        # SIGTERM ends the VM with 143, which the unit counts a success.
        booted.ok(self, f"systemctl stop {unit}")
        stopped = state()
        self.assertEqual((stopped["ActiveState"], stopped["Result"], stopped["ExecMainCode"],
                          stopped["ExecMainStatus"]), ("inactive", "success", "1", "143"))
        running = serving(f"systemctl start {unit}")
        booted.ok(self, f"dpkg -r {name}")
        self.assertEqual(booted.run(["test", "-e", f"/proc/{running['MainPID']}"])[0], 1, "still running")
        self.assertEqual(state()["LoadState"], "not-found")
        booted.ok(self, f"dpkg -P {name}")
        # Forgotten: no link that enables it, no record of deb-systemd-helper's.
        self.assertEqual(booted.ok(self, f"find /etc/systemd /var/lib/systemd -name '{name}*'"), "")


ONCE = """package once;
import java.nio.file.*;
public class Once {
  public static void main(String[] args) throws Exception {
    for (String name : args) {
      if (Files.exists(Path.of(name))) throw new IllegalStateException(name + " is there: a second run");
      Files.writeString(Path.of(name), "run\\n");
    }
  }
}
"""


# Reaches the display by its socket's path, as X clients do, and leaves a file in /tmp.
REACH = """package reach;
public class Reach {
  public static void main(String[] args) throws Exception {
    try (var c = java.nio.channels.SocketChannel.open(java.net.UnixDomainSocketAddress.of(args[0]))) {
      System.out.println("reached " + args[0]);
    }
    java.nio.file.Files.writeString(java.nio.file.Path.of(args[1]), "left by the training run\\n");
  }
}
"""


@needs_root
class PrivateTmp(unittest.TestCase):
    def test_an_ordinary_user_with_a_mount_below_tmp_trains_with_a_tmp_of_its_own_and_the_display(self):
        # As a user other than root, the kernel makes no overlay of a /tmp with a mount
        # below it (a mount namespace of the test's own has one): the run gets a fresh /tmp.
        for tool in ("unshare", "setpriv"):
            if not shutil.which(tool):
                self.skipTest(f"{tool} (util-linux) is not installed")
        uid = 61998  # no user's
        work = tempfile.mkdtemp(prefix="bundle-test-private-tmp-")
        self.addCleanup(shutil.rmtree, work, True)
        classes = javac(work, {"reach/Reach.java": REACH})
        jar = os.path.join(work, "reach.jar")
        made = run([os.path.join(JDK, "bin", "jar"), "--create", "--file", jar, "--main-class", "reach.Reach",
                    "-C", classes, "reach"])
        self.assertEqual(made.returncode, 0, made.stderr)
        for top, dirs, files in os.walk(work):
            for name in [top, *(os.path.join(top, f) for f in files)]:
                os.chown(name, uid, uid)
        # A display's socket where X clients look for it.
        os.makedirs("/tmp/.X11-unix", mode=0o1777, exist_ok=True)
        display = f"/tmp/.X11-unix/X{61000 + os.getpid() % 1000}"
        listener = socket.socket(socket.AF_UNIX)
        self.addCleanup(listener.close)
        listener.bind(display)
        self.addCleanup(os.remove, display)
        os.chmod(display, 0o777)
        listener.listen(4)
        left = f"/tmp/bundle-test-left-{os.getpid()}"
        below = tempfile.mkdtemp(prefix="bundle-test-below-", dir="/tmp")
        self.addCleanup(os.rmdir, below)
        # One below the home folder too: the package's run, which sees the home folder through
        # an overlay, cannot be made, and the note says whole why.
        home_mount = os.path.join(work, "mounted")
        os.mkdir(home_mount)
        out = os.path.join(work, "out")
        as_user = ('mount -t tmpfs bundle-test-below "$1"; mount -t tmpfs bundle-test-below "$2"; shift 2; '
                   'exec setpriv --reuid=$0 --regid=$0 --clear-groups "$@"')
        name = "bundle-test-reach"
        result = run(["unshare", "--mount", "--propagation", "private", "sh", "-ec", as_user, str(uid), below,
                      home_mount, "env", f"HOME={work}", f"TMPDIR={work}", f"XDG_CACHE_HOME={work}/.cache",
                      f"PATH={os.environ['PATH']}",
                      sys.executable, BUNDLE, "--launcher", LAUNCHER, "--jdk", JDK, "--jar", jar, "--output", out,
                      "--name", name, "--package", "deb", "--train", "--", display, left], cwd=work)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        # Where the package runs is this machine's JDK's business, not the training's.
        self.assertEqual([line for line in result.stderr.splitlines() if line.startswith("jarwick: note: ")
                          and not line.startswith("jarwick: note: the folder needs glibc ")], [
            f"jarwick: note: the installed program starts untrained: training it as it is seen at /opt/{name} "
            "needs a mount namespace with overlays on the working and home folders, which this user may not make "
            f"(the kernel refused an overlay on {work}); make the package as root"])
        with open(os.path.join(out, "config.json")) as f:
            self.assertEqual(json.load(f)["vmArgs"][-3:], [
                "-XX:SharedArchiveFile=$APPDIR/jre/lib/server/classes.jsa:$APPDIR/trained$APPDIR/app.jsa",
                "-Xlog:cds=off", "-Xlog:cds+dynamic=off"])
        with open(os.path.join(out + ".training", "stdout.log")) as f:
            # (The VM's archive warnings follow.)
            self.assertEqual(f.readline(), f"reached {display}\n")
        self.assertFalse(os.path.lexists(left), "the run's /tmp was this machine's")


@needs_root
class OneTrainingRun(unittest.TestCase):
    def test_the_package_trained_at_opt_leaves_the_working_and_home_folders_as_one_run_left_them(self):
        work, jar = program("once", {"once/Once.java": ONCE}, "once.Once")
        name = "bundle-test-once"
        home_file = os.path.join(pwd.getpwuid(os.getuid()).pw_dir, f".{os.path.basename(work)}")
        self.addCleanup(lambda: os.path.exists(home_file) and os.remove(home_file))
        result = bundle("--jar", jar, "--output", os.path.join(work, "out"), "--name", name, "--package", "rpm",
                        "--train", "--", "written.txt", home_file, cwd=work)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        for path in (os.path.join(work, "written.txt"), home_file):
            with open(path) as f:
                self.assertEqual(f.read(), "run\n")
        trained = [f for f in run(["rpm", "-qpl", os.path.join(work, f"{name}-1.0.0-1.x86_64.rpm")]).stdout.split()
                   if f.endswith(("/app.jsa", "/app.aot"))]
        self.assertEqual(trained, [f"/opt/{name}/trained/opt/{name}/app.jsa"] if java_feature(JDK) < 24
                         else [f"/opt/{name}/app.aot"])


# A single-instance program: where its lock is in the temporary folder, it hands off to
# the instance that left it and ends at once; else it takes the lock, works, and ends,
# leaving the lock as a program killed would. Installed at /opt it finds "an instance" always, as a program
# finds one through what no private /tmp hides (a D-Bus name, a daemon left running).
SINGLE = """package single;
public class Single {
  public static void main(String[] args) throws Exception {
    java.io.File lock = new java.io.File(System.getProperty("java.io.tmpdir"), args[0] + ".lock");
    boolean opt = System.getProperty("java.class.path").startsWith("/opt/") && args.length > 1;
    if (opt || !lock.createNewFile()) {
      System.out.println("handed off to the running instance");
      return;
    }
    javax.xml.parsers.DocumentBuilderFactory.newInstance().newDocumentBuilder()
        .parse(new java.io.ByteArrayInputStream("<a><b/></a>".getBytes()));
    System.out.println("running");
  }
}
"""


@needs_root
class TrainingRunsApart(unittest.TestCase):
    """With --package and JDK 17 the program is trained twice, at /opt and in the folder."""

    def test_what_one_run_leaves_in_tmp_the_next_does_not_see(self):
        if java_feature(JDK) >= 24:
            self.skipTest("JDK 24 and later train once, in the folder")
        work, jar = program("single", {"single/Single.java": SINGLE}, "single.Single")
        lock = os.path.join(tempfile.gettempdir(), os.path.basename(work) + ".lock")
        self.addCleanup(lambda: os.path.exists(lock) and os.remove(lock))
        cases = [
            # Each run takes the lock in a /tmp of its own: the folder's run does not see the one
            # that the run at /opt left.
            ([], 0, "application folder: "),
            # The run at /opt hands off: its archive holds a few classes, the folder's many.
            (["--", os.path.basename(work), "opt"], 1, "jarwick: the training runs differ: the run as installed at "
             "/opt/bundle-test-single archived "),
        ]
        for args, status, said in cases:
            with self.subTest(args=args):
                out = tempfile.mkdtemp(dir=work, prefix="out-")
                if "--" not in args:
                    args = args + ["--", os.path.basename(work)]
                result = bundle("--jar", jar, "--output", os.path.join(out, "app"), "--name", "bundle-test-single",
                                "--package", "rpm", "--jdk", JDK, "--train", *args, cwd=out)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                self.assertIn(said, result.stdout + result.stderr)
                self.assertFalse(os.path.exists(lock))
                if status == 0:
                    logs = re.findall(r"^training: \d+ lines of the run's output .* in (.+)$", result.stdout, re.M)
                    self.assertEqual(len(logs), 2, result.stdout)
                    for folder in logs:
                        with open(os.path.join(folder, "stdout.log")) as f:
                            self.assertEqual(f.read(), "running\n", folder)


class EarlyFaults(unittest.TestCase):
    """Options that a package's checks would refuse stop the bundle with one line,
    before the runtime is made."""

    def test_one_line_before_the_runtime_and_nothing_made(self):
        work = tempfile.mkdtemp(dir=WORK, prefix="integration-bad-")
        out = os.path.join(work, "out")
        deb = ["--package", "deb", "--name", "bundle-test-bad"]
        desktop = deb + ["--desktop"]
        cases = [
            (deb + ["--description", "Converter"], "--description 'Converter': one word is too short"),
            (deb + ["--description", "Bundle-test-bad converts things"],
             "--description 'Bundle-test-bad converts things': it starts with the package name"),
            (deb + ["--description", "bundle test bad"], "--description 'bundle test bad': it is the package name"),
            (["--package", "rpm", "--description", "two\nlines"], "--description 'two\\nlines': it must be one line"),
            (desktop + ["--category", "Tools"], "--category Tools: not a main category"),
            (deb + ["--category", "Office"], "--category names the menu entry's category: it needs --desktop"),
            (desktop + ["--file-association", "txt"], "--file-association txt: give EXT[,EXT...]=MIME[,DESCRIPTION]"),
            (desktop + ["--file-association", "a b=text/x-ab"], "--file-association a b=text/x-ab: give EXT["),
            (desktop + ["--file-association", "ab=Text/X-AB"], "--file-association ab=Text/X-AB: Text/X-AB is no"),
            (desktop + ["--file-association", "pdb=chemical/x-pdb"], "--file-association pdb=chemical/x-pdb: give a"),
            (desktop + ["--file-association", "ab=text/x-ab", "--file-association", "AB=text/x-ab2"],
             "--file-association names an extension twice"),
            (deb + ["--file-association", "ab=text/x-ab"], "--file-association opens files with a desktop program"),
            (["--desktop", "--package", "tar.gz", "--file-association", "ab=text/x-ab"],
             "--file-association is installed by a package"),
            (["--package", "tar.gz", "--service"], "--service is installed by a package"),
            (deb + ["--service-argument", "x"], "--service-argument is an argument of the service's command"),
            (deb + ["--service", "--service-argument", "a\nb"], "--service-argument 'a\\nb': a unit's command line"),
            (deb + ["--window-class", "Board"], "--window-class names the class of the windows that the Linux menu "
                                                "entry stands for: it needs --desktop"),
            (desktop + ["--window-class", "two\nlines"], "--window-class 'two\\nlines': give the class as xprop"),
        ]
        for args, message in cases:
            with self.subTest(message=message):
                result = run([sys.executable, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(
                    __file__))), "script", "bundle"), "--launcher", os.environ["LAUNCHER"],
                    *app_args("--output", out, "--jdk", JDK, *args)])
                common.refused(self, result, message)
                self.assertEqual(result.stdout, "")  # not even the runtime's modules were chosen
                self.assertEqual(os.listdir(work), [])


if __name__ == "__main__":
    import runner

    runner.main()
