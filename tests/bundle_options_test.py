"""The bundle's command line: VM options as users write them for java."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "script"))

from bundler.messages import Failure  # noqa: E402
from bundler.options import parse_args, vm_options  # noqa: E402


class VmOptions(unittest.TestCase):
    def test_two_word_forms_become_the_forms_the_vm_takes(self):
        cases = [
            (["--add-exports java.desktop/sun.awt=ALL-UNNAMED"], ["--add-exports=java.desktop/sun.awt=ALL-UNNAMED"]),
            (["--add-opens", "java.base/java.lang=ALL-UNNAMED"], ["--add-opens=java.base/java.lang=ALL-UNNAMED"]),
            (["-p", "mods", "-Xmx1g"], ["--module-path=mods", "-Xmx1g"]),
            (["--module-path  a:b"], ["--module-path=a:b"]),
            (["--add-modules", "java.sql,java.xml"], ["--add-modules=java.sql,java.xml"]),
            (["--enable-native-access ALL-UNNAMED", "--add-reads", "m=ALL-UNNAMED"],
             ["--enable-native-access=ALL-UNNAMED", "--add-reads=m=ALL-UNNAMED"]),
            (["--patch-module m=p.jar", "--limit-modules", "java.base"],
             ["--patch-module=m=p.jar", "--limit-modules=java.base"]),
            # Already as the VM takes them, or not java's two-word options: unchanged.
            (["--add-opens=a/b=ALL-UNNAMED", "-Dx=a b", "-Xlog:gc", "-XX:+UseSerialGC"],
             ["--add-opens=a/b=ALL-UNNAMED", "-Dx=a b", "-Xlog:gc", "-XX:+UseSerialGC"]),
        ]
        for given, expected in cases:
            with self.subTest(given=given):
                self.assertEqual(vm_options(given), expected)

    def test_options_of_the_java_command_stop_the_bundle(self):
        cases = [
            (["-cp", "a.jar"], "--vm-option -cp: -cp is an option of the java command, not of the VM; "
                               "give the jars with --jar and --class-path"),
            (["-classpath a.jar"], "-classpath is an option of the java command"),
            (["--class-path"], "--class-path is an option of the java command"),
            (["-jar", "a.jar"], "give the jar with --jar"),
            (["-splash:logo.png"], "a splash screen is shown by the java command"),
            (["@options.txt"], "argument files are read by the java command"),
            (["--source 11"], "compile the program and bundle its jar"),
            (["-version"], "-version is an option of the java command"),
            # The java command takes them and would pass the VM check; the launcher's VM refuses them.
            (["-XshowSettings:all"], "-XshowSettings is an option of the java command"),
            (["--list-modules"], "--list-modules is an option of the java command"),
            (["--add-opens"], "--vm-option --add-opens needs a value"),
        ]
        for given, message in cases:
            with self.subTest(given=given):
                with self.assertRaises(Failure) as caught:
                    vm_options(given)
                self.assertIn(message, str(caught.exception))

    def test_main_class_is_optional_and_the_report_off_by_default(self):
        options = parse_args(["--jar", "a.jar", "--output", "out"])
        self.assertIsNone(options.main_class)
        self.assertFalse(options.launch_report)
        self.assertTrue(parse_args(["--jar", "a.jar", "--output", "out", "--launch-report"]).launch_report)

    def test_console_names_the_console_launcher_and_is_for_windows_only(self):
        windows = ["--jar", "a.jar", "--output", "out", "--target", "windows-x86", "--runtime", "jre"]
        cases = [
            (windows + ["--console"], "launcher-windows-console.exe"),
            (windows + ["--console", "--name", "tool"], "tool.exe"),
            (windows, "launcher-windows.exe"),
        ]
        for args, name in cases:
            with self.subTest(args=args):
                self.assertEqual(parse_args(args).name, name)
        with self.assertRaises(Failure) as caught:
            parse_args(["--jar", "a.jar", "--output", "out", "--console"])
        self.assertIn("--console is for --target windows-x86", str(caught.exception))


class JavaStart(unittest.TestCase):
    def test_module_and_arguments_are_taken(self):
        options = parse_args(["--module", "app/app.Main", "--module-path", "mods", "--module-path", "x.jar",
                              "--class-path", "c.jar", "--output", "out", "--argument", "-f", "--argument", "",
                              "--default-argument", "-h"])
        self.assertEqual((options.module, options.module_path, options.arguments, options.default_arguments),
                         ("app/app.Main", ["mods", "x.jar"], ["-f", ""], ["-h"]))

    def test_a_main_module_only_with_module_options_and_one_clear_line(self):
        out = ["--output", "out"]
        cases = [
            (["--jar", "a.jar", "--vm-option", "-m app/app.Main"] + out,
             "--vm-option -m app/app.Main: the main module is not a VM option; give it with --module"),
            (["--jar", "a.jar", "--vm-option", "--module=app"] + out, "give it with --module"),
            (["--jar", "a.jar", "--vm-option", "--module", "--vm-option", "app"] + out, "give it with --module"),
            (["--module", "app"] + out, "--module app needs --module-path"),
            (["--module", "app/", "--module-path", "m"] + out, "--module app/: give a module, or a module and"),
            (["--module", "app", "--module-path", "m", "--jar", "a.jar"] + out, "leave out --jar and --main-class"),
            (["--jar", "a.jar", "--module-path", "m"] + out, "--module-path is for --module"),
            (["--jar", "a.jar", "--program-path-argument", "--argument", "x"] + out,
             "--program-path-argument is for programs written for this launcher"),
            (out, "--jar and --output are required (--help lists the options); for a modular program, "
                  "--module and --output"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                with self.assertRaises(Failure) as caught:
                    parse_args(args)
                self.assertIn(message, str(caught.exception))


class CommandLine(unittest.TestCase):
    """What the words become: a valued option takes the next word whatever it is."""

    def test_values_that_look_like_options_are_taken_as_values(self):
        base = ["--jar", "a.jar", "--output", "out"]
        cases = [
            (["--vm-option", "-Xmx1g"], "vm_options", ["-Xmx1g"]),
            (["--vm-option=-Xmx1g"], "vm_options", ["-Xmx1g"]),
            (["--vm-option=--add-opens x", "--vm-option", "--add-opens", "--vm-option", "y"], "vm_options",
             ["--add-opens=x", "--add-opens=y"]),
            (["--vm-option", "--jar", "--vm-option", "--output"], "vm_options", ["--jar", "--output"]),
            (["--argument", "-f", "--argument=--help", "--argument", "", "--argument="], "arguments",
             ["-f", "--help", "", ""]),
            # argparse drops a value that is -- itself.
            (["--argument", "--", "--argument=--", "--default-argument", "--"], "arguments", ["--", "--"]),
            (["--default-argument", "--output"], "default_arguments", ["--output"]),
            (["--class-path", "b.jar", "--class-path=c=d.jar"], "class_path", ["b.jar", "c=d.jar"]),
            (["--name", "-x", "--name", "--train"], "name", "--train"),
            (["--train-status=0,3", "--train"], "train_status", {0, 3}),
            (["--train", "--", "-a", "--b", "--"], "train_args", ["-a", "--b", "--"]),
            (["--vm-option", "-Xss1m", "--train", "--", "--vm-option", "x"], "vm_options", ["-Xss1m"]),
            ([], "packages", []),
            ([], "app_version", "1.0.0"),
        ]
        for args, attribute, expected in cases:
            with self.subTest(args=args):
                self.assertEqual(getattr(parse_args(base + args), attribute), expected)

    def test_given_names_the_valued_options_given(self):
        options = parse_args(["--jar", "a.jar", "--output=out", "--vendor", "-v", "--app-version", "1.0.0"])
        self.assertEqual(options.given, {"jar", "output", "vendor", "app_version"})
        self.assertEqual(options.vendor, "-v")

    def test_each_parse_has_its_own_lists(self):
        first = parse_args(["--jar", "a.jar", "--output", "out"])
        first.packages.append("deb")
        self.assertEqual(parse_args(["--jar", "a.jar", "--output", "out"]).packages, [])


SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "script", "bundle")


def run(*args):
    return subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True, stdin=subprocess.DEVNULL,
                          env={**os.environ, "COLUMNS": "100"})


class BadCommandLines(unittest.TestCase):
    def test_one_line_that_names_it_and_the_nearest_known_option(self):
        cases = [
            (["--jar", "a.jar", "--outptu", "out"], "unknown option --outptu; did you mean --output?"),
            (["--vmoption=-Xmx1g"], "unknown option --vmoption; did you mean --vm-option?"),
            (["-jar", "a.jar"], "unknown option -jar; did you mean --jar?"),
            (["--out", "o", "--jar", "a.jar"], "unknown option --out; did you mean --output?"),  # no abbreviations
            (["--frobnicate"], "unknown option --frobnicate (--help lists the options)"),
            (["-Xmx1g"], "unknown option -Xmx1g: a VM option goes in --vm-option, as in --vm-option -Xmx1g"),
            (["--jar", "a.jar", "-Dapp.home=x"], "unknown option -Dapp.home=x: a VM option goes in --vm-option"),
            (["--train=yes"], "--train takes no value: --train=yes"),
            (["--help=all"], "--help takes no value: --help=all"),
            (["--jar", "a.jar", "--output"], "--output needs a value"),
            (["--jar", "a.jar", "--output", "out", "--vm-option"], "--vm-option needs a value"),
            (["a.jar"], "unexpected argument a.jar: the bundle takes options only (the training run's "
                        "arguments go after --)"),
            (["--jar", "a.jar", "--output", "out", "--train", "run"], "unexpected argument run"),
            (["--jar", "a.jar", "--output", "out", "--", "x"], "arguments after -- are the training run's: "
                                                              "they need --train"),
            (["--jar", "a.jar"], "--jar and --output are required (--help lists the options)"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, "")
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertTrue(result.stderr.startswith("jarwick: " + message), result.stderr)

    def test_nothing_given_shows_the_usage_and_fails(self):
        result = run()
        self.assertEqual((result.returncode, result.stdout), (1, ""))
        self.assertTrue(result.stderr.startswith("usage: jarwick --jar JAR"), result.stderr)
        self.assertEqual(result.stderr.splitlines()[-1], "jarwick: --jar and --output are required")


class HelpAndVersion(unittest.TestCase):
    def test_version_is_the_packages_own(self):
        from bundler import __version__

        for args in (["--version"], ["--jar", "a.jar", "--version"]):
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, f"jarwick {__version__}\n", ""))

    def test_help_lists_every_option_by_topic(self):
        for flag in ("--help", "-h"):
            with self.subTest(flag=flag):
                result = run(flag)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.assertTrue(result.stdout.startswith("usage: jarwick "), result.stdout)
                titles = [line[:-1] for line in result.stdout.splitlines() if line and not line[0].isspace()
                          and line.endswith(":")]
                self.assertEqual(titles, ["general", "the program", "the folder", "the runtime and JDK", "targets",
                                          "identity and packages", "releases", "desktop and services",
                                          "Windows signing", "training"])
        # Option names and VM options stay whole across lines.
        self.assertIn("  --add-launcher-argument NAME=ARG\n", result.stdout)
        self.assertIn("qemu-aarch64-static", result.stdout)
        for option in ("--jar JAR", "--vm-option OPT", "--train-status LIST", "--sign-key PEM", "--service ",
                       "--file-association EXT=MIME[,DESCRIPTION]", "--user-archive", "--version",
                       "--repository DIR", "--signing-key KEY"):
            self.assertIn(option, result.stdout)


if __name__ == "__main__":
    unittest.main()
