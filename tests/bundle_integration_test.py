"""What a Linux package ties into the system beyond its files: the menu entry that
matches the program's windows (checked under Xvfb), its file types as xdg-mime
resolves them, a service's systemd unit and maintainer scripts, and the faults in
the options that stop the bundle before anything is made. Needs root (dpkg)."""

import os
import pwd
import shlex
import sys
import tempfile
import unittest

from bundle_test import JDK, WORK, app_args, bundle, java_feature, run
from bundle_jars_test import javac
from bundle_package_test import dpkg, elsewhere, lintian, needs_root, png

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

SERVER = """package srv;
public class Server {
  public static void main(String[] args) throws Exception {
    java.nio.file.Files.writeString(java.nio.file.Path.of("state.txt"), String.join("|", args) + "\\n");
    System.out.println("serving as " + System.getProperty("user.name"));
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


def window_class(command, cwd):
    """The WM_CLASS of the first window that `command` opens, on a display of its own."""
    script = """
"$@" >/dev/null 2>&1 &
for i in $(seq 1 150); do
  id=$(xprop -root _NET_CLIENT_LIST 2>/dev/null | grep -o '0x[0-9a-f]*' | head -1)
  [ -n "$id" ] || id=$(xwininfo -root -children | awk '/"viewer"/ {print $1; exit}')
  [ -n "$id" ] && break
  sleep 0.2
done
xprop -id "$id" WM_CLASS
kill $!
"""
    shown = run(["xvfb-run", "-a", "sh", "-c", script, "sh", *command], cwd=cwd)
    assert shown.returncode == 0 or "WM_CLASS" in shown.stdout, shown.stdout + shown.stderr
    return [w.strip().strip('"') for w in shown.stdout.split("=", 1)[1].split(",")]


def left_behind(paths):
    return [p for p in paths if os.path.lexists(p)]


def generic_desktop():
    """xdg-mime as it answers outside any desktop: from the shared databases."""
    return {k: v for k, v in os.environ.items() if k not in ("XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "DISPLAY",
                                                             "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID")}


@needs_root
class DesktopEntry(unittest.TestCase):
    def test_entry_matches_the_window_and_opens_its_file_types_and_all_goes_with_the_package(self):
        work, jar = program("viewer", {"desk/Viewer.java": VIEWER}, "desk.Viewer")
        name = "bundle-test-viewer"
        icon = os.path.join(work, "icon.png")
        png(icon, 32, 32)
        result = bundle("--jar", jar, "--output", os.path.join(work, "out"), "--name", name, "--desktop",
                        "--icon", icon, "--description", "views test drawings", "--category", "Graphics",
                        "--category", "Video", "--file-association", "btvw=application/x-bundle-test-view,Test view",
                        "--file-association", ".btv2=image/x-bundle-test-two", "--package", "deb")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        deb = os.path.join(work, f"{name}_1.0.0_amd64.deb")
        checked = lintian(deb)
        self.assertEqual(checked.returncode, 0, checked.stdout)
        self.addCleanup(dpkg, "-P", name)
        dpkg("-i", deb)
        desktop = f"/usr/share/applications/{name}.desktop"
        fields = entry(desktop)
        self.assertEqual(fields["Categories"], "AudioVideo;Graphics;Video;")
        self.assertEqual(fields["MimeType"], "application/x-bundle-test-view;image/x-bundle-test-two;")
        # The installed program's window has the class the entry names.
        self.assertEqual(window_class([name], elsewhere()), [fields["StartupWMClass"]] * 2)

        # dpkg's triggers have updated the databases: the types are known and open with the program.
        documents = elsewhere()
        env = generic_desktop()
        for extension, mime in (("btvw", "application/x-bundle-test-view"), ("BTV2", "image/x-bundle-test-two")):
            with self.subTest(mime=mime):
                document = os.path.join(documents, f"a drawing.{extension}")
                open(document, "w").close()
                self.assertEqual(run(["xdg-mime", "query", "filetype", document], env=env).stdout.strip(), mime)
                self.assertEqual(run(["xdg-mime", "query", "default", mime], env=env).stdout.strip(),
                                 f"{name}.desktop")

        installed = dpkg("-L", name).split()
        dpkg("-P", name)
        self.assertEqual(left_behind(p for p in installed if not os.path.isdir(p) or p.startswith(f"/opt/{name}")),
                         [])
        for database in ("/usr/share/applications/mimeinfo.cache", "/usr/share/mime/globs2"):
            with open(database) as f:
                self.assertNotIn("bundle-test", f.read(), database)
        self.assertEqual(left_behind(["/usr/share/mime/application/x-bundle-test-view.xml",
                                      "/usr/share/mime/image/x-bundle-test-two.xml"]), [])
        self.assertEqual(run(["xdg-mime", "query", "default", "application/x-bundle-test-view"],
                             env=env).stdout.strip(), "")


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
        result = bundle("--jar", jar, "--output", os.path.join(work, "out"), "--name", name, "--description",
                        "serves test data", "--service", *[f"--service-argument={a}" for a in arguments],
                        "--package", "deb", "--package", "rpm")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        deb = os.path.join(work, f"{name}_1.0.0_amd64.deb")
        checked = lintian(deb)
        self.assertEqual(checked.returncode, 0, checked.stdout)
        unit_path = f"/usr/lib/systemd/system/{name}.service"
        wants = f"/etc/systemd/system/multi-user.target.wants/{name}.service"
        helper_state = [f"/var/lib/systemd/deb-systemd-helper-enabled/{name}.service.dsh-also",
                        f"/var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/{name}.service"]
        self.addCleanup(dpkg, "-P", name)
        dpkg("-i", deb)
        verified = run(["systemd-analyze", "verify", unit_path])
        self.assertEqual((verified.returncode, verified.stderr), (0, ""))
        # Enabled as Debian's postinst enables it (no systemd runs here to start it).
        self.assertEqual(os.path.realpath(wants), os.path.realpath(unit_path))
        self.assertEqual(left_behind(helper_state), helper_state)
        with open(unit_path) as f:
            unit = f.read()
        self.assertIn("SuccessExitStatus=143\n", unit)
        command = exec_start(unit)
        self.assertEqual(command, [f"/opt/{name}/{name}", *arguments])
        # The unit's command, run by an unprivileged user in a state folder of its own.
        state = tempfile.mkdtemp(dir=WORK, prefix="service-state-")
        os.chmod(state, 0o777)
        ran = run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", *command], cwd=state)
        self.assertEqual((ran.returncode, ran.stdout, ran.stderr), (0, "serving as nobody\n", ""))
        with open(os.path.join(state, "state.txt")) as f:
            self.assertEqual(f.read(), "|".join(arguments) + "\n")

        dpkg("-r", name)
        self.assertFalse(os.path.lexists(unit_path))
        dpkg("-P", name)
        self.assertEqual(left_behind([wants, *helper_state]), [])

        # The .rpm's scriptlets enable the unit at the first installation and disable it
        # at the last removal, here with a systemctl that records its calls.
        rpm = os.path.join(work, f"{name}-1.0.0-1.x86_64.rpm")
        self.assertIn(unit_path, run(["rpm", "-qpl", rpm]).stdout.split())
        tools = tempfile.mkdtemp(dir=WORK, prefix="systemctl-")
        calls = os.path.join(tools, "calls")
        with open(os.path.join(tools, "systemctl"), "w") as f:
            f.write(f'#!/bin/sh\necho "$*" >> {calls}\n')
        os.chmod(os.path.join(tools, "systemctl"), 0o755)
        env = dict(os.environ, PATH=tools + os.pathsep + os.environ["PATH"])
        cases = [("POSTIN", "1", [f"--no-reload enable {name}.service"]), ("POSTIN", "2", []),
                 ("PREUN", "0", [f"--no-reload disable {name}.service"]), ("PREUN", "1", [])]
        for tag, count, expected in cases:
            with self.subTest(scriptlet=tag, count=count):
                script = run(["rpm", "-qp", "--queryformat", f"%{{{tag}}}", rpm]).stdout
                if os.path.exists(calls):
                    os.remove(calls)
                self.assertEqual(run(["sh", "-ec", script, "scriptlet", count], env=env).returncode, 0)
                recorded = []
                if os.path.exists(calls):
                    with open(calls) as f:
                        recorded = f.read().splitlines()
                self.assertEqual(recorded, expected)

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
            (desktop + ["--file-association", "txt"], "--file-association txt: give EXT=MIME[,DESCRIPTION]"),
            (desktop + ["--file-association", "a b=text/x-ab"], "--file-association a b=text/x-ab: give EXT="),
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
        ]
        for args, message in cases:
            with self.subTest(message=message):
                result = run([sys.executable, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(
                    __file__))), "script", "bundle"), "--launcher", os.environ["LAUNCHER"],
                    *app_args("--output", out, "--jdk", JDK, *args)])
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stdout, "")  # not even the runtime's modules were chosen
                lines = [line for line in result.stderr.splitlines() if line.startswith("jarwick: ")]
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertTrue(lines[0].startswith("jarwick: " + message), lines[0])
                self.assertEqual(os.listdir(work), [])


if __name__ == "__main__":
    unittest.main()
