"""The bundle's command line: VM options as users write them for java."""

import contextlib
import errno
import io
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "script"))

from bundler import splash  # noqa: E402
import common  # noqa: E402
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
            (["-XXaltjvm=/opt/vm"], "-XXaltjvm= chooses the java command's VM library"),
            (["-checksource"], "-checksource is an option of the java command, not of the VM; java ignores it"),
            (["-Xfuture"], "-Xfuture is an option of the java command, not of the VM; the java command of JDK 17 "
                           "gave the VM -Xverify:all for it"),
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

    def test_the_java_commands_own_forms_become_the_vms_with_a_note(self):
        # The VM takes -verbose, -ea, -esa and their long and ':' forms as they are (the
        # launcher tried with JDK 17 and 25); the java command rewrites these.
        given = ["-noverify", "-verify", "-verifyremote", "-noclassgc", "-ss512k", "-ms16m", "-mx1g",
                 "-verbose", "-ea:app...", "-dsa", "-verbosegc", "-verbose:gc", "-debug"]
        expected = ["-Xverify:none", "-Xverify:all", "-Xverify:remote", "-Xnoclassgc", "-Xss512k", "-Xms16m",
                    "-Xmx1g", "-verbose", "-ea:app...", "-dsa", "-verbose:gc", "-verbose:gc", "-Xdebug"]
        with contextlib.redirect_stderr(io.StringIO()) as said:
            self.assertEqual(vm_options(given), expected)
        self.assertEqual(said.getvalue().count("\n"), 1)
        self.assertIn("jarwick: note: the VM gets the java command's own forms of VM options as java gives them: "
                      "-noverify as -Xverify:none, -verify as -Xverify:all, ", said.getvalue())
        self.assertIn(", -verbosegc as -verbose:gc, -debug as -Xdebug\n", said.getvalue())

    def test_argument_files_are_read_as_java_reads_them(self):
        folder = tempfile.mkdtemp(prefix="bundle-argfile-")
        self.addCleanup(shutil.rmtree, folder)
        text = {
            "opts": "# written by a wrapper\n"
                    "-Dname=\"two words\" -Dsingle='it \"is\"'\t-Xmx1g   # the heap\n"
                    "  --add-opens\n  java.base/java.lang=ALL-UNNAMED\n"
                    "-Dpath=C:\\app\\lib -Dtab=\"a\\tb\"\n"
                    # A backslash at the end of a line in quotes joins the next, without its indent.
                    "\"-Dlong=first:\\\n      second\" -noverify\n"
                    # java reads the value of the file's last option from after the file.
                    "--add-exports",
            "empty": "  # nothing but a comment\n\n",
            "nested": "-Da=1 @opts\n",
            "main": "-Xmx1g app.Main\n",
        }
        for name, content in text.items():
            with open(os.path.join(folder, name), "w") as f:
                f.write(content)
        with contextlib.redirect_stderr(io.StringIO()):
            self.assertEqual(vm_options(["-Dfirst=1", "@" + os.path.join(folder, "opts"), "java.desktop/sun.awt=x",
                                         "@" + os.path.join(folder, "empty"), "-Dlast=1"]),
                             ["-Dfirst=1", "-Dname=two words", "-Dsingle=it \"is\"", "-Xmx1g",
                              "--add-opens=java.base/java.lang=ALL-UNNAMED", "-Dpath=C:\\app\\lib", "-Dtab=a\tb",
                              "-Dlong=first:second", "-Xverify:none", "--add-exports=java.desktop/sun.awt=x",
                              "-Dlast=1"])
        cases = [
            ("@" + os.path.join(folder, "gone"),
             f"--vm-option @{folder}/gone: cannot read the argument file {folder}/gone: No such file or directory"),
            ("@" + os.path.join(folder, "nested"),
             f"--vm-option @{folder}/nested holds @opts: java reads no argument file named in another"),
            ("@" + os.path.join(folder, "main"),
             f"--vm-option @{folder}/main holds app.Main, which is no VM option: give the main class with "
             "--main-class"),
        ]
        for given, message in cases:
            with self.subTest(given=given):
                with self.assertRaises(Failure) as caught:
                    vm_options([given])
                self.assertTrue(str(caught.exception).startswith(message), str(caught.exception))
        # A java-only option in a file names the file.
        with open(os.path.join(folder, "cp"), "w") as f:
            f.write("-cp lib/a.jar\n")
        with self.assertRaises(Failure) as caught:
            vm_options(["@" + os.path.join(folder, "cp")])
        self.assertIn(f"--vm-option -cp (in {folder}/cp): -cp is an option of the java command", str(caught.exception))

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
            # A class path program takes a module path as java -cp does, but not one written for this launcher.
            (["--jar", "a.jar", "--module-path", "m", "--program-path-argument"] + out,
             "--program-path-argument is for programs written for this launcher"),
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


class Splash(unittest.TestCase):
    """-splash: taken out of the VM options and its image checked; the manifest's
    SplashScreen-Image where none is given. The image and its HiDPI forms go to the
    top of the folder."""

    PNG = b"\x89PNG\r\n\x1a\n" + b"\0" * 8

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="splash-options-")
        self.addCleanup(shutil.rmtree, self.dir)
        for name, data in (("logo.png", self.PNG), ("logo@2x.png", self.PNG), ("logo@150pct.png", self.PNG),
                           ("logo@big.png", self.PNG), ("logo.png.txt", b"x"), ("notes.txt", b"text"),
                           ("content/img/s.gif", b"GIF89a..")):
            os.makedirs(os.path.dirname(self.path(name)), exist_ok=True)
            with open(self.path(name), "wb") as f:
                f.write(data)

    def path(self, name):
        return os.path.join(self.dir, *name.split("/"))

    def parse(self, *words):
        return parse_args(["--jar", "a.jar", "--output", "out", *words])

    def test_the_last_option_counts_and_leaves_the_vm_options(self):
        options = self.parse("--vm-option", "-splash:nowhere.png", "--vm-option", "-Xmx1g",
                             "--vm-option", "-splash:" + self.path("logo.png"))
        self.assertEqual(options.vm_options, ["-Xmx1g"])
        self.assertEqual(options.splash.config, "$APPDIR/splash.png")
        self.assertEqual(options.splash.copies, [(self.path("logo.png"), "splash.png"),
                                                 (self.path("logo@150pct.png"), "splash@150pct.png"),
                                                 (self.path("logo@2x.png"), "splash@2x.png")])
        inside = self.parse("--app-content", self.path("content"), "--vm-option", "-splash:$APPDIR/content/img/s.gif")
        self.assertEqual((inside.splash.config, inside.splash.copies), ("$APPDIR/content/img/s.gif", []))
        self.assertIsNone(self.parse("--vm-option", "-Xmx1g").splash)

    def test_an_image_that_cannot_be_shown_stops_the_bundle(self):
        content = ["--app-content", self.path("content")]
        cases = [
            (["--vm-option", "-splash:"], "--vm-option -splash:: give the splash screen's image"),
            (["--vm-option", "-splash:" + self.path("none.png")], f"no image file at {self.path('none.png')}"),
            (["--vm-option", "-splash:" + self.path("notes.txt")], "is not a PNG, GIF or JPEG picture"),
            (["--vm-option", "-splash:" + self.dir], "no image file at"),
            (content + ["--vm-option", "-splash:$APPDIR/content/img/none.gif"],
             "no --app-content brings a file to $APPDIR/content/img/none.gif"),
            (["--vm-option", "-splash:$APPDIR/img/s.gif"], "no --app-content brings a file to $APPDIR/img/s.gif"),
            (["--vm-option", "-splash:x/$APPDIR/s.png"], "$APPDIR stands for the folder only at the start"),
        ]
        for words, message in cases:
            with self.subTest(words=words):
                with self.assertRaises(Failure) as caught:
                    self.parse(*words)
                self.assertIn(message, str(caught.exception))

    def test_the_manifest_image_unless_an_option_names_one(self):
        def jar(name, manifest, entries):
            path = self.path(name)
            with zipfile.ZipFile(path, "w") as z:
                z.writestr("META-INF/MANIFEST.MF", manifest)
                for entry, data in entries:
                    z.writestr(entry, data)
            return path

        images = [("img/logo.jpg", b"\xff\xd8\xff\xe0"), ("img/logo@2x.jpg", b"\xff\xd8\xff\xe0"),
                  ("logo@2x.jpg", b"\xff\xd8\xff\xe0"), ("img/logo@2x.png", self.PNG)]
        shown = jar("shown.jar", "Manifest-Version: 1.0\r\nsplashscreen-image: /img/logo.jpg\r\n", images)
        options = self.parse()
        options.jar = shown
        splash.from_manifest(options)
        self.assertEqual((options.splash.config, options.splash.jar, options.splash.copies),
                         ("$APPDIR/splash.jpg", shown, [("img/logo.jpg", "splash.jpg"),
                                                        ("img/logo@2x.jpg", "splash@2x.jpg")]))

        given = self.parse("--vm-option", "-splash:" + self.path("logo.png"))
        given.jar = shown
        splash.from_manifest(given)
        self.assertEqual(given.splash.config, "$APPDIR/splash.png")

        for manifest, entries, said in (
                ("SplashScreen-Image: img/none.png\n", images, "names the splash screen image img/none.png, "
                                                              "which the jar lacks; no splash screen, as with java -jar"),
                ("SplashScreen-Image: notes.txt\n", [("notes.txt", b"text")], "is not a PNG, GIF or JPEG picture"),
                ("Main-Class: a.Main\n", images, "")):
            with self.subTest(manifest=manifest):
                options = self.parse()
                options.jar = jar("other.jar", manifest, entries)
                with contextlib.redirect_stderr(io.StringIO()) as notes:
                    splash.from_manifest(options)
                self.assertIsNone(options.splash)
                self.assertIn(said, notes.getvalue())
                self.assertEqual(notes.getvalue().count("\n"), 1 if said else 0)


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
                common.refused(self, result, message, notes=False)
                self.assertEqual(result.stdout, "")

    def test_a_file_the_bundle_cannot_make_is_one_line_with_one_colon_each(self):
        from unittest import mock

        from bundler import main

        cases = [
            (OSError(errno.EACCES, "Permission denied", "/x/out"), "cannot make the folder: /x/out: Permission denied"),
            (OSError(errno.ENOSPC, "No space left on device"), "cannot make the folder: No space left on device"),
            # As shutil says it of a named pipe it was asked to copy: no file name, no strerror.
            (shutil.SpecialFileError("`/x/pipe` is a named pipe"), "cannot make the folder: `/x/pipe` is a named pipe"),
        ]
        for raised, message in cases:
            with self.subTest(message=message):
                with mock.patch.object(main, "parse_args"), mock.patch.object(main, "bundle", side_effect=raised), \
                        contextlib.redirect_stderr(io.StringIO()) as said:
                    self.assertEqual(main.main(["--jar", "a.jar"]), 1)
                self.assertEqual(said.getvalue(), f"jarwick: {message}\n")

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

    def test_examples_use_options_the_bundle_takes_and_the_guide_is_named(self):
        import shlex

        from bundler import options as bundle_options

        shown = run("--help")
        self.assertEqual(shown.returncode, 0, shown.stderr)
        text = shown.stdout.split("\nexamples:\n", 1)[1]
        self.assertIn("/usr/share/doc/jarwick", text)
        commands = [shlex.split(c) for c in text.replace("\\\n", " ").splitlines() if c.strip().startswith("jarwick ")]
        self.assertEqual(len(commands), 4, text)  # a CLI, a desktop program, a service, Windows
        for words in commands:
            with self.subTest(command=" ".join(words)):
                p = bundle_options.parser()
                p.error = bundle_options.fail
                p.parse_args(bundle_options.joined(p, words[1:], bundle_options.Options()))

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
                                          "Windows signing", "training", "examples"])
        # Option names and VM options stay whole across lines.
        self.assertIn("  --add-launcher-argument NAME=ARG\n", result.stdout)
        self.assertIn("qemu-aarch64-static", result.stdout)
        for option in ("--jar JAR", "--vm-option OPT", "--train-status LIST", "--sign-key PEM", "--service ",
                       "--file-association EXT[,EXT...]=MIME[,DESCRIPTION]", "--user-archive", "--version",
                       "--repository DIR", "--signing-key KEY"):
            self.assertIn(option, result.stdout)

    def test_help_names_every_option_of_the_parser_with_its_value(self):
        import re

        from bundler import options as bundle_options

        shown = run("--help")
        self.assertEqual((shown.returncode, shown.stderr), (0, ""))
        # The entries: the lines of the topics that start with an option, before the examples.
        entries = [line.strip() for line in shown.stdout.split("\nexamples:\n", 1)[0].splitlines()
                   if line.startswith("  -")]
        actions = [a for a in bundle_options.parser()._actions if a.option_strings]
        self.assertGreater(len(actions), 50)
        for action in actions:
            with self.subTest(option=action.option_strings):
                names = ", ".join(action.option_strings)
                form = names if action.nargs == 0 else f"{names} {action.metavar or action.dest.upper()}"
                self.assertTrue([e for e in entries if re.match(re.escape(form) + r"(\s|$)", e)],
                                f"no entry {form!r} in --help")


if __name__ == "__main__":
    import runner

    runner.main()
