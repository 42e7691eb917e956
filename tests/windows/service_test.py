"""launcher-windows-service under wine64's service control manager, with the
recording stand-in jvm.dll: a service made by `sc create` that runs the program,
reports running once the VM is up, stops through `net stop` by System.exit(0)
(the stand-in's shutdown hook writes its file, then the VM's exit hook reports
the stop), and reports a failing program's status as its exit code."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

# The tests' shared code, one folder up.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import common  # noqa: E402

WINE = os.environ["WINE"]
LAUNCHER = os.environ["SERVICE_LAUNCHER"]
STANDIN = os.environ["STANDIN"]


def winpath(path):
    return "Z:" + path.replace("/", "\\")


# A session that its caller keeps up (the i386 guest's), or a prefix of the test's own.
OWN_PREFIX = os.environ.get("WINE_SESSION") != "up"
PREFIX = tempfile.mkdtemp(prefix="launcher-service-prefix-") if OWN_PREFIX else os.environ["WINEPREFIX"]
ENV = dict(os.environ, WINEPREFIX=PREFIX, WINEDEBUG="-all", WINEDLLOVERRIDES="winemenubuilder.exe=d")
WINESERVER = os.path.join(os.path.dirname(WINE), "wineserver")


def wine(*args):
    return subprocess.run([WINE, *args], capture_output=True, stdin=subprocess.DEVNULL, timeout=120, env=ENV)


def quiet(command):
    """A command whose output goes nowhere: the server, and the services that the session's
    first program starts, outlive it and would hold a pipe open."""
    return subprocess.run(command, env=ENV, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, timeout=120).returncode


def setUpModule():
    """A prefix of the test's own, then a session of its own that stays up, so services
    keep running between commands. Wine 8 may start two service managers while it
    makes a prefix, each unaware of the services the other made; the second session,
    on the prefix made, has one."""
    if not OWN_PREFIX:
        return
    for session in range(2):
        quiet([WINESERVER, "-p"])
        assert quiet([WINE, "wineboot"]) == 0
        if session == 0:
            quiet([WINESERVER, "-k"])
            quiet([WINESERVER, "-w"])


def tearDownModule():
    if not OWN_PREFIX:
        return
    quiet([WINESERVER, "-k"])
    quiet([WINESERVER, "-w"])
    shutil.rmtree(PREFIX, True)


def query(name):
    """The service's state and exit codes as sc reports them."""
    fields = common.service_state(wine("sc", "query", name).stdout.decode("utf-8", "replace"))
    return fields.get("STATE"), fields.get("WIN32_EXIT_CODE"), fields.get("SERVICE_EXIT_CODE")


class Service(unittest.TestCase):
    def service(self, fail, arguments=""):
        """A folder with the service launcher and the stand-in VM whose program does `fail`,
        made a service of its own; the files the stand-in writes."""
        root = tempfile.mkdtemp(prefix="launcher-service-")
        self.addCleanup(shutil.rmtree, root, True)
        app = os.path.join(root, "my app")
        os.makedirs(os.path.join(app, "jre", "bin", "server"))
        shutil.copy(LAUNCHER, os.path.join(app, "demo.exe"))
        shutil.copy(os.path.join(STANDIN, "plain", "jvm.dll"), os.path.join(app, "jre", "bin", "server"))
        log, hook = os.path.join(root, "vm.log"), os.path.join(root, "hook.txt")
        # The service gets the manager's environment: the stand-in reads its settings from VM options.
        with open(os.path.join(app, "config.json"), "w") as f:
            f.write('{"classPath": ["a.jar"], "mainClass": "app.Main", "arguments": ["-f"], "vmArgs": [%s]}' % ", ".join(
                '"%s"' % o.replace("\\", "\\\\") for o in
                [f"-Dstandin.log={winpath(log)}", f"-Dstandin.fail={fail}", f"-Dstandin.hook={winpath(hook)}"]))
        name = "launcher-test-" + os.path.basename(root)[len("launcher-service-"):]
        image = f'"{winpath(os.path.join(app, "demo.exe"))}"' + (" " + arguments if arguments else "")
        made = wine("sc", "create", name, "binPath=", image)
        self.assertEqual(made.returncode, 0, made.stdout)
        self.addCleanup(wine, "sc", "delete", name)
        self.addCleanup(wine, "net", "stop", name)
        return name, log, hook

    def wait_for(self, name, state):
        """The service's status once it is in `state`, after a start (a service that never
        ran is stopped too, with 1077: ERROR_SERVICE_NEVER_STARTED)."""
        def reached():
            found = query(name)
            return found if found[0] == state and found[1] != "1077" else None

        return common.wait_for(self, reached, lambda: f"state {state} of {name}: {query(name)}")

    def calls(self, log):
        with open(log, "rb") as f:
            return f.read().decode("utf-8", "replace").splitlines()

    def test_starts_runs_and_stops_through_net_stop_with_the_shutdown_hook_run(self):
        name, log, hook = self.service("serve", '--port 80 "two words"')
        started = wine("net", "start", name)
        self.assertEqual(started.returncode, 0, started.stdout)
        self.assertEqual(self.wait_for(name, "4"), ("4", "0", "0"))  # RUNNING
        # Running is reported once the VM is made, before main: its arguments come after.
        common.wait_for(self, lambda: common.log_lines(log, "serving"), f"'serving' in {log}")
        calls = self.calls(log)
        # The installed command line's arguments follow the configuration's.
        self.assertEqual([c for c in calls if c.startswith("arg ")],
                         ["arg 0: -f", "arg 1: --port", "arg 2: 80", "arg 3: two words"])
        # The VM's exit hook, after the options java gives.
        self.assertIn("option 5: exit (extraInfo set)", calls)
        self.assertFalse(os.path.exists(hook))

        stopped = wine("net", "stop", name)
        self.assertEqual(stopped.returncode, 0, stopped.stdout)
        self.assertEqual(self.wait_for(name, "1"), ("1", "0", "0"))  # STOPPED, no error
        with open(hook) as f:
            self.assertEqual(f.read(), "status 0\n")
        self.assertEqual(self.calls(log)[-5:], ["AttachCurrentThread", "FindClass java/lang/System",
                                                "GetStaticMethodID java/lang/System exit (I)V",
                                                "System.exit 0", "exit hook 0"])

    def test_a_program_that_fails_stops_the_service_with_its_status(self):
        # 1066: ERROR_SERVICE_SPECIFIC_ERROR, whose code is the program's status.
        cases = [
            ("exit=3", "3"),  # System.exit(3) of its own accord
            ("throw", "1"),  # main ends with an exception
            ("create=-6", "1"),  # the VM could not be made
        ]
        for fail, code in cases:
            with self.subTest(fail=fail):
                name, _, _ = self.service(fail)
                wine("sc", "start", name)
                self.assertEqual(self.wait_for(name, "1"), ("1", "1066", code))

    def test_started_from_a_console_it_runs_the_program_there(self):
        name, log, _ = self.service("exit=5")
        image = wine("reg", "query", f"HKLM\\System\\CurrentControlSet\\Services\\{name}", "/v", "ImagePath")
        exe = re.search(r'"([^"]+)"', image.stdout.decode()).group(1)
        result = wine(exe, "x")
        self.assertEqual(result.returncode, 5, result.stderr)
        self.assertIn(b"mainClass: app.Main\r\n", result.stdout)
        self.assertIn("arg 1: x", self.calls(log))


if __name__ == "__main__":
    import runner

    runner.main()
