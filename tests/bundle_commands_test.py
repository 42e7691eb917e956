"""Further commands in one application folder (--add-launcher): each with its own
launcher and config.json below commands/, on the folder's jars, runtime and
start-up archive; in a .deb each on PATH with a menu entry of its own (installed in
a Debian 12 root of the test's own)."""

import json
import os
import sys
import unittest

import common
import xvfb
from bundle_integration_test import copied_out, entry, in_root_window_class, installed, program
from bundle_package_test import elsewhere, lintian, needs_root
from bundle_test import ROOT, bundle, run

TOOLS = {
    "kit/Main.java": """package kit;
public class Main {
  public static void main(String[] args) {
    System.out.println("main " + String.join(",", args) + " " + kit.Shared.greeting());
  }
}
""",
    "kit/Tool.java": """package kit;
public class Tool {
  public static void main(String[] args) {
    System.out.println("tool " + String.join(",", args) + " " + kit.Shared.greeting());
  }
}
""",
    "kit/Shared.java": """package kit;
public class Shared {
  static String greeting() { return "from " + System.getProperty("java.class.path"); }
}
""",
}

VIEWERS = {
    f"desk/{name}.java": f"""package desk;
public class {name} {{
  public static void main(String[] args) {{
    java.awt.Frame frame = new java.awt.Frame("viewer");
    frame.setSize(120, 80);
    frame.setVisible(true);
  }}
}}
""" for name in ("Viewer", "Editor")}


def config(folder, *below):
    with open(os.path.join(folder, *below, "config.json")) as f:
        return json.load(f)


class Folder(unittest.TestCase):
    def test_added_commands_run_on_the_folders_jars_and_its_trained_archive(self):
        work, jar = program("kit", TOOLS, "kit.Main")
        out = os.path.join(work, "kit")
        result = bundle("--jar", jar, "--output", out, "--name", "kit", "--argument", "fixed",
                        "--add-launcher", "kit-tool=kit.Tool", "--add-launcher", "slashed=kit/Tool",
                        "--add-launcher-argument", "slashed=-v", "--add-launcher-argument", "slashed=two words",
                        "--train", "--", "trained")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        vm_args = ["-Djava.library.path=$APPDIR",
                   "-XX:SharedArchiveFile=$APPDIR/jre/lib/server/classes.jsa:$APPDIR/trained$APPDIR/app.jsa",
                   "-Xlog:cds=off", "-Xlog:cds+dynamic=off"]
        self.assertEqual(config(out), {"classPath": ["kit.jar"], "mainClass": "kit.Main", "arguments": ["fixed"],
                                       "vmArgs": vm_args, "launchReport": False})
        for name, arguments in (("kit-tool", []), ("slashed", ["-v", "two words"])):
            with self.subTest(command=name):
                # The main command's options, archive included; its class; its own arguments
                # in place of the main command's fixed one.
                own = {"arguments": arguments} if arguments else {}
                self.assertEqual(config(out, "commands", name),
                                 {"appFolder": "../..", "classPath": ["kit.jar"], "mainClass": "kit.Tool",
                                  "vmArgs": vm_args, "launchReport": False, **own})
                # Started through a link from elsewhere, as /usr/bin starts it.
                link = os.path.join(elsewhere(), name)
                os.symlink(os.path.join(out, "commands", name, name), link)
                ran = run([link, "a"], cwd=elsewhere())
                self.assertEqual((ran.returncode, ran.stdout, ran.stderr),
                                 (0, f"tool {','.join(arguments + ['a'])} from {os.path.join(out, 'kit.jar')}\n", ""))

        # The archive that the main command's training made serves the added one: its
        # classes and the shared one come from it.
        log = os.path.join(elsewhere(), "classes.log")
        ran = run([os.path.join(out, "commands", "kit-tool", "kit-tool")], cwd=elsewhere(),
                  env=dict(os.environ, JAVA_TOOL_OPTIONS=f"-Xlog:class+load=info:file={log}"))
        self.assertEqual(ran.returncode, 0, ran.stderr)
        with open(log) as f:
            loaded = {line.split()[1]: line for line in f if " kit." in line}
        self.assertIn("source: shared objects file", loaded["kit.Shared"])
        self.assertIn("kit.Tool", loaded)

    def test_an_added_command_with_vm_options_of_its_own(self):
        work, jar = program("kit", TOOLS, "kit.Main")
        out = os.path.join(work, "own")
        result = bundle("--jar", jar, "--output", out, "--name", "kit", "--vm-option", "-Dkit.role=server",
                        "--vm-option", "-Xmx64m", "--add-launcher", "client=kit.Tool",
                        "--add-launcher-vm-option", "client=-Dkit.role=client",
                        "--add-launcher-vm-option", "client=-verbosegc", "--add-launcher", "other=kit.Tool",
                        "--train")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        main = config(out)["vmArgs"]
        # The training's archive, which the commands share, comes last.
        archive = main[3:]
        self.assertTrue(archive and archive[0].startswith(("-XX:SharedArchiveFile=", "-XX:AOTCache=")), main)
        self.assertEqual(main, ["-Djava.library.path=$APPDIR", "-Dkit.role=server", "-Xmx64m", *archive])
        self.assertEqual(config(out, "commands", "client")["vmArgs"],
                         ["-Djava.library.path=$APPDIR", "-Dkit.role=client", "-verbose:gc", *archive])
        self.assertEqual(config(out, "commands", "other")["vmArgs"], main)
        # Its own options act: the VM logs its collector at the start (-verbose:gc) for it alone.
        for name, logged in (("client", True), ("other", False)):
            with self.subTest(command=name):
                ran = run([os.path.join(out, "commands", name, name)], cwd=elsewhere())
                self.assertEqual(ran.returncode, 0, ran.stderr)
                self.assertEqual("[info][gc]" in ran.stdout, logged, ran.stdout)

    def test_bad_commands_stop_the_bundle_with_one_line_and_nothing_made(self):
        work, jar = program("kit", TOOLS, "kit.Main")
        content = os.path.join(work, "commands")
        os.makedirs(content)
        cases = [
            (["--add-launcher", "tool"], "--add-launcher tool: give NAME=CLASS"),
            (["--add-launcher", "to ol=kit.Tool"], "--add-launcher to ol=kit.Tool: give NAME=CLASS"),
            (["--add-launcher", "tool=kit.Tool", "--add-launcher", "Tool=kit.Main"],
             "--add-launcher Tool=kit.Main: there is a command Tool already"),
            (["--add-launcher", "kit=kit.Tool"], "--add-launcher kit=kit.Tool: kit is the program's own command"),
            (["--add-launcher", "tool=kit.Missing"], "the main class kit.Missing (kit/Missing.class) is in none"),
            (["--add-launcher", "tool=kit.Tool", "--add-launcher-argument", "tol=-v"],
             "--add-launcher-argument tol=-v: give NAME=ARG, NAME one of the --add-launcher commands"),
            (["--add-launcher", "tool=kit.Tool", "--add-launcher-argument", "tool=-v", "--program-path-argument"],
             "--add-launcher-argument is for programs run as java runs them"),
            (["--add-launcher", "tool=kit.Tool", "--add-launcher-vm-option", "tol=-Xmx1m"],
             "--add-launcher-vm-option tol=-Xmx1m: give NAME=OPT, NAME one of the --add-launcher commands"),
            (["--add-launcher", "tool=kit.Tool", "--add-launcher-vm-option", "tool=-jar"],
             "--vm-option -jar: -jar is an option of the java command, not of the VM"),
            (["--add-launcher", "tool=kit.Tool", "--add-launcher-vm-option", "tool=-Xmx1q"],
             "the runtime's VM refuses the VM options: Invalid maximum heap size: -Xmx1q"),
            (["--add-launcher", "tool=kit.Tool", "--add-launcher-console", "tool"],
             "--add-launcher-console is for the Windows targets; launcher-linux is a console program"),
            (["--add-launcher", "tool=kit.Tool", "--app-content", content],
             f"--app-content {content}: the folder already has commands; rename it"),
        ]
        for extra, message in cases:
            with self.subTest(extra=extra):
                out = os.path.join(work, "bad")
                result = bundle("--jar", jar, "--output", out, "--name", "kit", *extra)
                common.refused(self, result, message, absent=[out], notes=False)


    def test_each_start_gets_the_commands_class_in_its_own_form(self):
        sys.path.insert(0, os.path.join(ROOT, "script"))
        from bundler import commands
        from bundler.options import parse_args

        vm = {"vmArgs": ["-Xmx1g"]}
        cases = [
            (["--jar", "a.jar", "--program-path-argument"], {"jar": "a.jar", "mainClass": "app/Main"}, "t=app.Tool",
             {"jar": "a.jar", "mainClass": "app/Tool"}),
            # The main command's splash screen is its own.
            (["--jar", "a.jar", "--argument", "x"], {"classPath": ["a.jar"], "mainClass": "app.Main",
                                                   "arguments": ["x"], "defaultArguments": ["y"],
                                                   "splash": "$APPDIR/splash.png"},
             "t=app/Tool", {"classPath": ["a.jar"], "mainClass": "app.Tool"}),
            (["--module", "app", "--module-path", "m"], {"modulePath": ["m/app.jar"], "mainModule": "app"},
             "t=app.Tool", {"modulePath": ["m/app.jar"], "mainModule": "app/app.Tool"}),
            (["--module", "app/app.Main", "--module-path", "m"], {"modulePath": ["m/app.jar"],
                                                                 "mainModule": "app/app.Main"},
             "t=tools/tools.Tool", {"modulePath": ["m/app.jar"], "mainModule": "tools/tools.Tool"}),
        ]
        for given, main, added, expected in cases:
            with self.subTest(added=added, given=given):
                options = parse_args([*given, "--output", "out", "--add-launcher", added])
                self.assertEqual(commands.config(dict(main, **vm), options, options.commands[0]),
                                 dict(expected, appFolder="../..", **vm))


@needs_root
class Package(unittest.TestCase):
    def test_two_desktop_commands_on_path_each_with_its_entry_and_all_goes_with_the_package(self):
        work, jar = program("viewers", VIEWERS, "desk.Viewer")
        name = "bundle-test-viewers"
        result = bundle("--jar", jar, "--output", os.path.join(work, "out"), "--name", name, "--desktop",
                        "--description", "views and edits test drawings", "--add-launcher", "bt-editor=desk.Editor",
                        "--package", "deb", "--package", "rpm")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        deb = os.path.join(work, f"{name}_1.0.0_amd64.deb")
        checked = lintian(deb)
        self.assertEqual(checked.returncode, 0, checked.stdout)
        rpm = os.path.join(work, f"{name}-1.0.0-1.x86_64.rpm")
        self.assertIn("/usr/bin/bt-editor", run(["rpm", "-qpl", rpm]).stdout.split())

        display = xvfb.start(self)
        root = installed(self, deb, windows=True)
        for command, desktop, window in ((name, f"{name}.desktop", "desk-Viewer"),
                                         ("bt-editor", f"{name}-bt-editor.desktop", "desk-Editor")):
            with self.subTest(command=command):
                fields = entry(copied_out(self, root, f"/usr/share/applications/{desktop}"))
                self.assertEqual((fields["Name"], fields["Exec"], fields["StartupWMClass"]),
                                 (command, f"{command} %F", window))
                # On PATH, its window of the class its entry names.
                self.assertEqual(in_root_window_class(self, root, [command], display), [window] * 2)

        files = root.ok(self, f"dpkg -L {name}").split()
        self.assertIn("/usr/bin/bt-editor", files)
        root.ok(self, f"dpkg -P {name}")
        self.assertEqual(root.left_of(self, files, name), [])


if __name__ == "__main__":
    import runner

    runner.main()
