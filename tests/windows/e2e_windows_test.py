"""End-to-end tests of launcher-windows, or of launcher-windows-console (the same
cases, with the command line reaching main), under Wine, with the recording
stand-in jvm.dll of the same bitness, in temporary application folders: the
x86-64 twins under wine64 here, the 32-bit images under wine in the emulated
i386 machine (tests/windows/guest/)."""

import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

WINE = os.environ["WINE"]
LAUNCHER = os.environ["LAUNCHER"]
STANDIN = os.environ["STANDIN"]  # folder with plain/, with-runtime/, runtime/, spawn.exe


def header_of(image):
    with open(image, "rb") as f:
        head = f.read(4096)
    pe = struct.unpack_from("<I", head, 0x3C)[0]
    machine = struct.unpack_from("<H", head, pe + 4)[0]
    # The subsystem sits at the same place in the 32-bit and 64-bit optional headers.
    subsystem = struct.unpack_from("<H", head, pe + 24 + 68)[0]
    return {0x14C: "32-bit x86", 0x8664: "64-bit x86-64"}[machine], subsystem == 3


MACHINE, CONSOLE = header_of(LAUNCHER)
NAME = os.path.splitext(os.path.basename(LAUNCHER))[0]

CONFIG = b'{"jar": "a.jar",\r\n "mainClass": "app/Main",\r\n "vmArgs": ["-Xmx1g", 512]}\r\n'


def winpath(path):
    return "Z:" + path.replace("/", "\\")


class App:
    def __init__(self, test, folder="app"):
        self.root = tempfile.mkdtemp(prefix="launcher-wine-")
        test.addCleanup(shutil.rmtree, self.root, True)
        self.dir = os.path.join(self.root, folder)
        os.makedirs(self.dir)
        self.launcher = os.path.join(self.dir, NAME + ".exe")
        shutil.copy(LAUNCHER, self.launcher)
        self.log = os.path.join(self.root, "vm.log")

    def write(self, relative, data):
        path = os.path.join(self.dir, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def config(self, data=CONFIG):
        self.write("config.json", data)

    def standin(self, variant="plain", vm="server", into=None):
        target = os.path.join(into or self.dir, "jre", "bin", vm)
        os.makedirs(target, exist_ok=True)
        shutil.copy(os.path.join(STANDIN, variant, "jvm.dll"), target)

    def start(self, args=(), cwd=None, fail=None, command=None):
        env = dict(os.environ, STANDIN_LOG=winpath(self.log), LANG="C.UTF-8")
        env.pop("LC_ALL", None)
        if fail:
            env["STANDIN_FAIL"] = fail
        result = subprocess.run([WINE, command or self.launcher, *args], cwd=cwd or self.root, env=env,
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        return result.returncode, result.stdout, result.stderr

    def start_with_line(self, line):
        """Starts the launcher with exactly `line` as its command line, through
        spawn.exe (Wine's own start-up would quote the arguments anew), its log
        cleared first."""
        spawn = os.path.join(self.root, "spawn.exe")
        if not os.path.exists(spawn):
            shutil.copy(os.path.join(STANDIN, "spawn.exe"), spawn)
        line_file = os.path.join(self.root, "command-line.txt")
        with open(line_file, "wb") as f:
            f.write(line.encode("utf-8"))
        if os.path.exists(self.log):
            os.remove(self.log)
        return self.start([winpath(self.launcher), winpath(line_file)], command=spawn)

    def calls(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log, "rb") as f:
            return f.read().decode("utf-8", "replace").splitlines()


def modified_utf8(text):
    """The bytes JNI's NewStringUTF takes: a character beyond U+FFFF as its two surrogates."""
    units = "".join(chr(0xD800 + ((ord(c) - 0x10000) >> 10)) + chr(0xDC00 + ((ord(c) - 0x10000) & 0x3FF))
                    if ord(c) > 0xFFFF else c for c in text)
    return units.encode("utf-8", "surrogatepass")


def arguments_of(app):
    """What main received, as the stand-in recorded it."""
    if not os.path.exists(app.log):
        return None
    with open(app.log, "rb") as f:
        return [line.split(b": ", 1)[1] for line in f.read().split(b"\n") if line.startswith(b"arg ")]


def argument_calls(arguments):
    """The stand-in's record of building main's argument array."""
    calls = [f"NewObjectArray length={len(arguments)} class=java/lang/String initial=null"]
    for i, argument in enumerate(arguments):
        calls += [f"NewStringUTF {argument}", f"SetObjectArrayElement String[] index={i}"]
    return calls


def report(app_dir, lines):
    head = [f"config file: {winpath(app_dir)}/config.json"]
    return ("\r\n".join(head + lines) + "\r\n").encode()


class Report(unittest.TestCase):
    def test_crlf_lines_and_directory_with_backslashes(self):
        app = App(self)
        app.standin()
        app.config()
        status, out, err = app.start()
        self.assertEqual((status, err), (0, b""))
        d = winpath(app.dir)
        self.assertEqual(out, report(app.dir, [f"jar: {d}/a.jar", "mainClass: app/Main",
                                               "vmArg 0: -Xmx1g", "vmArg 1: 512"]))
        # Wine starts a program under its full path; the console launcher hands that on.
        arguments = [winpath(app.launcher)] if CONSOLE else []
        self.assertEqual(app.calls(), [
            "JNI_CreateJavaVM version=0x10006 nOptions=3 ignoreUnrecognized=0 initial-thread=yes",
            f"option 0: -Djava.class.path={d}/a.jar",
            "option 1: -Xmx1g",
            "option 2: 512",
            "FindClass java/lang/String",
            *argument_calls(arguments),
            "FindClass app/Main",
            "GetStaticMethodID app/Main main ([Ljava/lang/String;)V",
            f"CallStaticVoidMethod app/Main args=String[] length={len(arguments)}",
            *[f"arg {i}: {a}" for i, a in enumerate(arguments)],
            "DestroyJavaVM options-intact=yes",
        ])

    def test_launch_report_false_leaves_standard_output_empty_but_failures_say_why(self):
        config = b'{"launchReport": false, "jar": "a.jar", "mainClass": "app/Main", "vmArgs": ["-Xmx1g"]}'
        for fail, status, err_tail in [(None, 0, b""),
                                       ("main-class", 1, f"{NAME}: main class app/Main not found\r\n".encode())]:
            with self.subTest(fail=fail):
                app = App(self)
                app.standin()
                app.config(config)
                got_status, out, err = app.start(fail=fail)
                self.assertEqual((got_status, out), (status, b""))
                self.assertTrue(err.endswith(err_tail) and (err_tail or not err), err)
                self.assertIn("option 1: -Xmx1g", app.calls())
                self.assertEqual(app.calls()[-1], "DestroyJavaVM options-intact=yes")

    def test_launcher_at_the_root_of_a_drive(self):
        app = App(self)
        app.standin()
        app.config()
        # A drive of the Wine prefix whose root is the application folder; one letter per
        # launcher, as their cases may run side by side in one prefix.
        letter = "R" if CONSOLE else "Q"
        drive = os.path.join(os.environ["WINEPREFIX"], "dosdevices", letter.lower() + ":")
        if os.path.islink(drive):
            os.remove(drive)
        os.symlink(app.dir, drive)
        self.addCleanup(os.remove, drive)
        status, out, err = app.start(command=f"{letter}:\\{NAME}.exe")
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(out, f"config file: {letter}:/config.json\r\njar: {letter}:/a.jar\r\nmainClass: app/Main\r\n"
                              "vmArg 0: -Xmx1g\r\nvmArg 1: 512\r\n".encode())
        self.assertIn(f"option 0: -Djava.class.path={letter}:/a.jar", app.calls())

    def test_folder_outside_the_code_page_is_reached_by_its_short_name(self):
        # U+0101 has only a best-fit form (a), U+4E2D none at all: either way
        # the converted name would be another, missing folder.
        for folder in ("uni-x\u0101\u4e2d", "x\u0101"):
            with self.subTest(folder=folder):
                app = App(self, folder)
                app.standin()
                app.config(b'{"jar": "a.jar", "mainClass": "app/Main", "vmArgs": ["-Dd=$APPDIR"]}')
                status, out, err = app.start()
                self.assertEqual((status, err), (0, b""))
                lines = out.decode("ascii").split("\r\n")
                short = lines[0][len("config file: "):-len("/config.json")]
                # Every long name on the way has its 8.3 form.
                self.assertRegex(short, r"^Z:(\\[A-Za-z0-9~_.-]{1,12})+$")
                self.assertIn("~", short.rsplit("\\", 1)[1])
                self.assertEqual(lines[1:], [f"jar: {short}/a.jar", "mainClass: app/Main",
                                             f"vmArg 0: -Dd={short}", ""])
                self.assertIn(f"option 0: -Djava.class.path={short}/a.jar", app.calls())
                self.assertEqual(app.calls()[-1], "DestroyJavaVM options-intact=yes")

    def test_folders_within_the_code_page_keep_their_long_names(self):
        app = App(self, "caf\u00e9 long folder name")
        app.standin()
        app.config()
        status, out, err = app.start()
        self.assertEqual((status, err), (0, b""))
        self.assertTrue(out.startswith(f"config file: {winpath(app.dir)}/config.json\r\n".encode("cp1252")), out)


class Arguments(unittest.TestCase):
    # The GUI launcher gives main nothing of its command line; the console one hands it on.
    if not CONSOLE:
        def test_main_gets_an_empty_array_whatever_the_command_line(self):
            app = App(self)
            app.standin()
            app.config()
            status, _, err = app.start(["first", "second word", "--help"])
            self.assertEqual((status, err), (0, b""))
            calls = app.calls()
            self.assertIn("NewObjectArray length=0 class=java/lang/String initial=null", calls)
            self.assertIn("CallStaticVoidMethod app/Main args=String[] length=0", calls)
            self.assertFalse([c for c in calls if c.startswith(("NewStringUTF", "SetObjectArrayElement", "arg "))])

    # The console launcher's own case of the one above.
    if CONSOLE:
        def test_main_gets_the_command_line_as_CommandLineToArgvW_splits_it(self):
            # Each command line is given exactly; its first word is the program path main gets.
            cases = [
                ('"C:\\Program Files\\x\\app.exe" a "" b', ["C:\\Program Files\\x\\app.exe", "a", "", "b"]),
                ('app  "two words"\tx  "open ended', ["app", "two words", "x", "open ended"]),
                ('app "say \\"hi\\"" \\"bare\\" mid"dle"quote', ["app", 'say "hi"', '"bare"', "middlequote"]),
                # Backslashes are literal unless a quote follows: then each pair is one.
                ('app C:\\dir\\ a\\\\b a\\\\\\"b a\\\\"b c" "C:\\dir\\\\"',
                 ["app", "C:\\dir\\", "a\\\\b", 'a\\"b', "a\\b c", "C:\\dir\\"]),
                # Outside the ANSI code page, and beyond U+FFFF: nothing is lost.
                ("Zo\u00eb.exe caf\u00e9 \u4e2d\u6587 \u0101 \U0001F600 \"x \U0001F600\ud7ff\"",
                 ["Zo\u00eb.exe", "caf\u00e9", "\u4e2d\u6587", "\u0101", "\U0001F600", "x \U0001F600\ud7ff"]),
            ]
            app = App(self)
            app.standin()
            app.config()
            for line, expected in cases:
                with self.subTest(line=line):
                    status, out, err = app.start_with_line(line)
                    self.assertEqual((status, err), (0, b""))
                    self.assertTrue(out.endswith(b"vmArg 1: 512\r\n"), out)
                    self.assertEqual(arguments_of(app), [modified_utf8(a) for a in expected])

    def test_java_start_main_gets_the_arguments_then_the_users_as_javaw_gives_them(self):
        # Both launchers, as javaw and java: "arguments" first, then the user's as
        # CommandLineToArgvW splits the wide command line, or "defaultArguments" when
        # there are none; main never gets the program path.
        cases = [
            ("app.exe", ["-f", "--help"]),
            ('app.exe ""', ["-f", ""]),
            ('"C:\\Program Files\\app.exe" "C:\\My Files\\Zo\u00eb \u4e2d\u6587 \U0001F600.txt"',
             ["-f", "C:\\My Files\\Zo\u00eb \u4e2d\u6587 \U0001F600.txt"]),
            ('app.exe \u0101 a\\\\"b c" \\"q\\"', ["-f", "\u0101", "a\\b c", '"q"']),
        ]
        app = App(self)
        app.standin()
        app.config(b'{"classPath": ["a.jar"], "mainClass": "app.Main", "arguments": ["-f"],'
                   b' "defaultArguments": ["--help"]}')
        for line, expected in cases:
            with self.subTest(line=line):
                status, out, err = app.start_with_line(line)
                self.assertEqual((status, err), (0, b""))
                self.assertIn(b"mainClass: app.Main\r\n", out)
                self.assertEqual(arguments_of(app), [modified_utf8(a) for a in expected])


class Configuration(unittest.TestCase):
    def run_config(self, data):
        app = App(self)
        app.standin()
        app.config(data)
        return app, app.start()

    def test_text_mode_reading(self):
        cases = [
            # CR LF pairs reach the parser as LF, so lines count as on Linux.
            (b'{\r\n"jar": "a.jar",\r\n"mainClass": "app/Main",\r\n@\t\r\n}\r\n',
             "syntax error at line 4 near: @", ["-Djava.class.path={d}/a.jar"]),
            # 0x1A ends the input.
            (b'{"jar": "a.jar", "mainClass": "app/Main", \x1a "vmArgs": ["-Dx=1"]}',
             "syntax error at line 1 near: ", ["-Djava.class.path={d}/a.jar"]),
        ]
        for data, error, options in cases:
            with self.subTest(data=data):
                app, (status, out, err) = self.run_config(data)
                d = winpath(app.dir)
                self.assertEqual((status, err), (0, b""))
                self.assertEqual(out, report(app.dir, [f"Couldn't parse json: {error}", f"jar: {d}/a.jar",
                                                       "mainClass: app/Main"]))
                given = [c.split(": ", 1)[1] for c in app.calls() if c.startswith("option ")]
                self.assertEqual(given, [o.format(d=d) for o in options])


    def test_app_dir_in_vm_arguments_only(self):
        app, (status, out, err) = self.run_config(
            b'{"jar": "$APPDIR.jar", "mainClass": "app/Main",'
            b' "vmArgs": ["-Dl=$APPDIR\\\\lib;$APPDIR", "$appdir"]}')
        d = winpath(app.dir)
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(out, report(app.dir, [f"jar: {d}/$APPDIR.jar", "mainClass: app/Main",
                                               f"vmArg 0: -Dl={d}\\lib;{d}", "vmArg 1: $appdir"]))
        given = [c.split(": ", 1)[1] for c in app.calls() if c.startswith("option ")]
        self.assertEqual(given, [f"-Djava.class.path={d}/$APPDIR.jar", f"-Dl={d}\\lib;{d}", "$appdir"])


class Loading(unittest.TestCase):
    def test_runtime_beside_the_launcher_whatever_the_working_folder(self):
        app = App(self)
        app.standin()
        app.config()
        decoy = os.path.join(app.root, "decoy")
        os.makedirs(os.path.join(decoy, "jre", "bin", "server"))
        with open(os.path.join(decoy, "jre", "bin", "server", "jvm.dll"), "wb") as f:
            f.write(b"not a library")
        with open(os.path.join(decoy, "config.json"), "wb") as f:
            f.write(b'{"jar": "decoy.jar", "mainClass": "Decoy"}')
        status, out, err = app.start(cwd=decoy, command=os.path.relpath(app.launcher, decoy))
        self.assertEqual((status, err), (0, b""))
        self.assertIn(b"mainClass: app/Main\r\n", out)
        self.assertEqual(app.calls()[-1], "DestroyJavaVM options-intact=yes")

    def test_jvm_dll_of_the_working_folder_is_never_loaded(self):
        app = App(self)
        app.config()
        elsewhere = os.path.join(app.root, "elsewhere")
        app.standin(into=elsewhere)
        status, out, err = app.start(cwd=elsewhere)
        self.assertEqual(status, 1)
        self.assertTrue(out.endswith(b"vmArg 1: 512\r\n"), out)
        self.assertEqual(err, (f"{NAME}: cannot load the Java VM library "
                               f"{winpath(app.dir)}\\jre\\bin\\server\\jvm.dll: ").encode()
                         + err[err.index(b"jvm.dll: ") + 9:])
        self.assertIn(b"(error 126)\r\n", err)
        self.assertEqual(app.calls(), [])

    def test_libraries_the_runtime_loads(self):
        cases = [
            # The VM's own imports are found in jre\bin.
            ("with-runtime", "server", 0, "imports standin runtime"),
            # Runtimes that ship only the client VM.
            ("plain", "client", 0, "DestroyJavaVM options-intact=yes"),
        ]
        for variant, vm, expected_status, call in cases:
            with self.subTest(variant=variant, vm=vm):
                app = App(self)
                app.standin(variant, vm)
                shutil.copy(os.path.join(STANDIN, "runtime", "standin_runtime.dll"),
                            os.path.join(app.dir, "jre", "bin"))
                app.config()
                status, _, err = app.start()
                self.assertEqual((status, err), (expected_status, b""))
                self.assertIn(call, app.calls())

    def test_the_splash_screen_library_when_the_runtime_has_one(self):
        """The launch is the same with or without a splash screen that can show; where
        one can, the runtime's library gets java's calls before the VM starts."""
        with open(os.path.join(STANDIN, "splash", "splashscreen.dll"), "rb") as f:
            splash_dll = f.read()
        d = "{d}"
        shown = ["SplashInit", f"SplashLoadFile {d}/splash.png", f"SplashSetFileJarName {d}/splash.png null"]
        cases = [
            ("no library", None, [], []),
            ("not a library", b"MZ but not really a library", [], []),
            ("shown", splash_dll, [], shown),
            # The library picks the image for the screen's scale; the program is told the one configured.
            ("scaled", splash_dll, ["splash@2x.png"],
             ["SplashInit", "SplashSetScaleFactor 2", f"SplashLoadFile {d}/splash@2x.png",
              f"SplashSetFileJarName {d}/splash.png null"]),
            ("headless", splash_dll, ["headless"], []),
        ]
        for name, library, extra, calls in cases:
            with self.subTest(name=name):
                app = App(self)
                app.standin()
                if library:
                    app.write("jre/bin/splashscreen.dll", library)
                for image in ["splash.png"] + [e for e in extra if e.endswith(".png")]:
                    app.write(image, b"\x89PNG\r\n\x1a\n")
                headless = ', "vmArgs": ["-Djava.awt.headless=true"]' if "headless" in extra else ""
                app.config(('{"jar": "a.jar", "mainClass": "app/Main", "splash": "$APPDIR/splash.png"'
                            + headless + "}").encode())
                status, out, err = app.start()
                self.assertEqual((status, err), (0, b""))
                self.assertIn(b"mainClass: app/Main\r\n", out)
                recorded = app.calls()
                splash_calls = [c for c in recorded if c.startswith("Splash")]
                self.assertEqual(splash_calls, [c.format(d=winpath(app.dir)) for c in calls])
                self.assertEqual(recorded[:len(splash_calls)], splash_calls)
                self.assertEqual(recorded[-1], "DestroyJavaVM options-intact=yes")

    def test_unusable_libraries_are_reported(self):
        with open(os.path.join(STANDIN, "runtime", "standin_runtime.dll"), "rb") as f:
            runtime_dll = f.read()
        cases = [
            (b"MZ but not really a library",
             f"the runtime in the jre folder is not a {MACHINE} Java runtime\r\n"),
            (runtime_dll, "does not export JNI_CreateJavaVM: "),
        ]
        for content, message in cases:
            with self.subTest(message=message):
                app = App(self)
                app.write("jre/bin/server/jvm.dll", content)
                app.config()
                status, _, err = app.start()
                self.assertEqual(status, 1)
                self.assertIn(message.encode(), err)
                self.assertIn(f"{winpath(app.dir)}\\jre\\bin\\server\\jvm.dll".encode(), err)


class Failures(unittest.TestCase):
    def test_failures_end_with_status_1_and_a_message(self):
        cases = [
            ("create=-6", f"{NAME}: the Java VM could not be created: JNI_CreateJavaVM returned -6 "
                          "(invalid arguments, such as a VM option the VM does not recognise)\r\n".encode()),
            ("main-class", f"{NAME}: main class app/Main not found\r\n".encode()),
            ("throw", b"Exception in thread \"main\" standin.Thrown\r\n"),
        ]
        for fail, tail in cases:
            with self.subTest(fail=fail):
                app = App(self)
                app.standin()
                app.config()
                status, out, err = app.start(fail=fail)
                self.assertEqual(status, 1)
                self.assertTrue(out.endswith(b"vmArg 1: 512\r\n"), out)
                self.assertTrue(err.endswith(tail), err)

    def test_without_a_standard_error_the_failure_goes_into_a_message_box(self):
        # Started by `start`, the GUI launcher has no standard error: the failure goes into a
        # message box titled with its name, which Wine's trace of the calls into user32
        # shows; with no display the box cannot be shown, and returns at once. The console
        # launcher writes to its console, never into a box.
        traced = subprocess.run([WINE, "reg", "add", "HKCU\\Software\\Wine\\Debug", "/v", "RelayInclude", "/d",
                                 "user32.MessageBoxA;user32.MessageBoxW", "/f"], stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=120)
        self.assertEqual(traced.returncode, 0, traced.stderr)
        app = App(self)
        app.standin()
        app.config()
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(STANDIN_LOG=winpath(app.log), STANDIN_FAIL="main-class", WINEDEBUG="-all,+relay")
        result = subprocess.run([WINE, "start", "/wait", "/unix", app.launcher], cwd=app.root, env=env,
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        calls = re.findall(r'Call user32\.(MessageBox[AW])\([0-9a-f]+,[0-9a-f]+ "(.*)",[0-9a-f]+ "(.*)",([0-9a-f]+)\)',
                           result.stderr.decode("utf-8", "replace"))
        # MB_OK | MB_ICONERROR
        boxes = [] if CONSOLE else [("MessageBoxA", "main class app/Main not found", NAME, "00000010")]
        self.assertEqual(calls, boxes, result.stderr[-2000:])
        self.assertEqual((result.returncode, result.stdout), (1, b""))

    def test_program_exit_status_passes_through(self):
        app = App(self)
        app.standin()
        app.config()
        status, out, err = app.start(fail="exit=7")
        self.assertEqual((status, err), (7, b""))
        self.assertTrue(out.endswith(b"vmArg 1: 512\r\n"), out)


class UserCache(unittest.TestCase):
    """$USERCACHE: a folder of the user's local application data for this application
    folder, made when missing, and the start-up archive's first run there."""

    CONFIG = (b'{"jar": "a.jar", "mainClass": "app/Main", "vmArgs": ["-XX:+AutoCreateSharedArchive",'
              b' "-XX:SharedArchiveFile=$USERCACHE\\\\app.jsa", "-Dkeep=1"]}')
    FOLDER = r"\\java-launcher\\app-[0-9a-f]{16}"

    def start_with(self, app, local_app_data):
        """Starts the launcher through cmd, which hands it LOCALAPPDATA as given (Wine sets
        its own for a program started from Linux); the VM options it got, and the run."""
        env = dict(os.environ, STANDIN_LOG=winpath(app.log))
        line = (f"set LOCALAPPDATA={local_app_data}&& " if local_app_data else "") + winpath(app.launcher)
        result = subprocess.run([WINE, "cmd", "/c", line], cwd=app.root, env=env, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=120)
        options = [c.split(": ", 1)[1] for c in app.calls() if c.startswith("option ")]
        os.remove(app.log)
        return options, result

    def unix_path(self, windows_path):
        result = subprocess.run([WINE, "winepath", "-u", windows_path], capture_output=True, text=True,
                                stdin=subprocess.DEVNULL, timeout=120)
        return result.stdout.strip()

    def test_folder_in_local_application_data_made_when_missing(self):
        plain = tempfile.mkdtemp(prefix="launcher-wine-local-")
        odd = os.path.join(tempfile.mkdtemp(prefix="launcher-wine-local-"), "Zo\u00eb\u4e2d", "Local")
        os.makedirs(odd)
        for folder in (plain, os.path.dirname(os.path.dirname(odd))):
            self.addCleanup(shutil.rmtree, folder, True)
        # Wine's own, a folder of ours, and one whose name the ANSI code page cannot hold.
        for local in (None, winpath(plain), winpath(odd)):
            with self.subTest(local=local):
                app = App(self)
                app.standin()
                app.config(self.CONFIG)
                options, result = self.start_with(app, local)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                archive = options[2][len("-XX:SharedArchiveFile="):]
                self.assertEqual(options[1], "-XX:+AutoCreateSharedArchive")
                self.assertEqual(options[3], "-Dkeep=1")
                # Named for the program's jars and runtime.
                self.assertRegex(archive, r"\\app-[0-9a-f]{16}\.jsa$")
                cache = archive.rsplit("\\", 1)[0]
                if local is None:
                    expected = subprocess.run([WINE, "cmd", "/c", "echo %LOCALAPPDATA%"], capture_output=True,
                                              text=True, stdin=subprocess.DEVNULL, timeout=120).stdout.strip()
                    self.assertTrue(cache.lower().startswith(expected.lower() + "\\"), (cache, expected))
                    self.assertRegex(cache, self.FOLDER + "$")
                elif local == winpath(plain):
                    self.assertRegex(cache, "^" + re.escape(local) + self.FOLDER + "$")
                else:
                    # Its short form, which the VM can open.
                    self.assertRegex(cache, r"^Z:(\\[A-Za-z0-9~_.-]{1,12})+$")
                    self.assertIn("~", cache)
                made = self.unix_path(cache)
                self.assertTrue(os.path.isdir(made), made)
                if local is not None:
                    self.assertEqual(os.path.dirname(os.path.dirname(made)), plain if local == winpath(plain) else odd)

    def test_without_a_folder_the_options_that_need_it_are_left_out(self):
        app = App(self)
        app.standin()
        app.config(self.CONFIG)
        options, result = self.start_with(app, winpath(os.path.join(app.root, "missing")))
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(options, [f"-Djava.class.path={winpath(app.dir)}/a.jar", "-Dkeep=1"])
        self.assertFalse(os.path.exists(os.path.join(app.root, "missing")))

    def test_archive_written_once_then_used_and_written_anew_for_other_jars(self):
        local = tempfile.mkdtemp(prefix="launcher-wine-local-")
        self.addCleanup(shutil.rmtree, local, True)
        app = App(self)
        app.standin()
        app.write("a.jar", b"jar")
        app.config(b'{"jar": "a.jar", "mainClass": "app/Main", "vmArgs": ["-XX:ArchiveClassesAtExit=$USERCACHE\\\\app.jsa"]}')
        options, result = self.start_with(app, winpath(local))
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertRegex(options[1], r"^-XX:ArchiveClassesAtExit=" + re.escape(winpath(local)) + self.FOLDER
                         + r"\\app-[0-9a-f]{16}\.jsa\.[0-9a-f]{8}\.tmp$")
        # The stand-in wrote nothing: no archive, and no file left behind.
        (cache,) = [os.path.join(local, "java-launcher", d) for d in os.listdir(os.path.join(local, "java-launcher"))]
        self.assertEqual(os.listdir(cache), [])
        archive = options[1][len("-XX:ArchiveClassesAtExit="):].rsplit(".", 2)[0]
        with open(os.path.join(cache, archive.rsplit("\\", 1)[1]), "wb") as f:
            f.write(b"\xa8\xab\x0b\xf0 an archive")
        options, result = self.start_with(app, winpath(local))
        self.assertEqual(options[1], "-XX:SharedArchiveFile=" + archive)
        app.write("a.jar", b"another jar")
        options, result = self.start_with(app, winpath(local))
        self.assertTrue(options[1].startswith("-XX:ArchiveClassesAtExit="), options)
        self.assertNotIn(archive, options[1])
        # The archive of the jars that are gone is gone too.
        self.assertEqual(os.listdir(cache), [])

    def test_a_cache_that_is_not_the_users_own_is_not_used(self):
        """Folders that another user could change or owns, with an archive planted in the
        cache folder: the program starts untrained, and the archive stays as planted.
        (Wine shows a Linux link as the folder it leads to, never as a reparse point, and
        cannot make one; the Linux launcher's tests show links refused.)"""
        app = App(self)
        app.standin()
        app.write("a.jar", b"jar")
        app.config(self.CONFIG)
        # The folder's and the archive's names, as a run in a private folder of our own gives them.
        probe = tempfile.mkdtemp(prefix="launcher-wine-local-")
        self.addCleanup(shutil.rmtree, probe, True)
        options, _ = self.start_with(app, winpath(probe))
        name, archive = options[2].rsplit("\\", 2)[1:]
        untrained = [f"-Djava.class.path={winpath(app.dir)}/a.jar", "-Dkeep=1"]
        planted = b"\xa8\xab\x0b\xf0 a planted archive"

        def open_to_all(path):
            os.chmod(path, 0o777)

        def another_users(path):
            os.chown(path, 65534, 65534)

        cases = [
            ("java-launcher writable by everyone", "java-launcher", open_to_all),
            ("the cache folder writable by everyone", os.path.join("java-launcher", name), open_to_all),
            ("java-launcher of another user", "java-launcher", another_users),
            ("the cache folder of another user", os.path.join("java-launcher", name), another_users),
        ]
        for label, changed, change in cases:
            with self.subTest(label):
                if change is another_users and os.geteuid() != 0:
                    self.skipTest("needs root to give a folder to another user")
                local = tempfile.mkdtemp(prefix="launcher-wine-local-")
                self.addCleanup(shutil.rmtree, local, True)
                folder = os.path.join(local, "java-launcher", name)
                os.makedirs(folder, mode=0o700)
                with open(os.path.join(folder, archive), "wb") as f:
                    f.write(planted)
                change(os.path.join(local, changed))
                options, result = self.start_with(app, winpath(local))
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertEqual(options, untrained)
                self.assertEqual(os.listdir(folder), [archive])
                with open(os.path.join(folder, archive), "rb") as f:
                    self.assertEqual(f.read(), planted)

if __name__ == "__main__":
    # The tests' entry, one folder up.
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    import runner

    runner.main()
