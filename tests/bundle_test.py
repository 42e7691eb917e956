"""Tests of script/bundle: from a jar to a runnable application folder."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUNDLE = os.path.join(ROOT, "script", "bundle")
PROBE_JAR = os.environ["PROBE_JAR"]
LAUNCHER = os.environ["LAUNCHER"]


def bundle(*args):
    return subprocess.run([BUNDLE, "--launcher", LAUNCHER, *args], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=300)


class Bundle(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="bundle-test-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def test_bundled_folder_runs_the_program_on_its_own_runtime(self):
        app = os.path.join(self.work, "my app")
        result = bundle("--jar", PROBE_JAR, "--main-class", "probe.Main", "--output", app, "--name", "probe",
                        "--vm-option", "-Xshare:on", "--vm-option", "-Dprobe.show=java.home,x.y",
                        "--vm-option", "-Dx.y=a \"quoted\" value", "--add-modules", "java.logging")
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(app, "config.json")) as f:
            self.assertEqual(json.load(f), {
                "jar": "probe.jar", "mainClass": "probe/Main",
                "vmArgs": ["-Xshare:on", "-Dprobe.show=java.home,x.y", "-Dx.y=a \"quoted\" value"]})
        for part in ("probe", "probe.jar", "jre/lib/server/libjvm.so", "jre/lib/server/classes.jsa"):
            self.assertTrue(os.path.exists(os.path.join(app, part)), part)
        for absent in ("jre/include", "jre/man"):
            self.assertFalse(os.path.exists(os.path.join(app, absent)), absent)
        with open(os.path.join(app, "jre", "release")) as f:
            modules = next(line for line in f if line.startswith("MODULES="))
        self.assertIn("java.base", modules)
        self.assertIn("java.logging", modules)

        # -Xshare:on makes the VM fail unless the archive is usable.
        run = subprocess.run([os.path.join(app, "probe"), "one"], capture_output=True, text=True,
                             cwd=self.work, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("arg 1: one\n", run.stdout)
        self.assertIn(f"property java.home={os.path.join(app, 'jre')}\n", run.stdout)
        self.assertIn("property x.y=a \"quoted\" value\n", run.stdout)

    def test_clear_messages_for_what_cannot_be_bundled(self):
        not_empty = os.path.join(self.work, "full")
        os.makedirs(not_empty)
        open(os.path.join(not_empty, "keep"), "w").close()
        empty_jdk = os.path.join(self.work, "jdk")
        os.makedirs(os.path.join(empty_jdk, "bin"))
        out = os.path.join(self.work, "out")
        cases = [
            (["--jar", os.path.join(self.work, "missing.jar"), "--main-class", "a.B", "--output", out],
             "bundle: no jar at"),
            (["--jar", PROBE_JAR, "--main-class", "probe.Missing", "--output", out],
             "bundle: the jar " + PROBE_JAR + " holds no class probe.Missing (probe/Missing.class)"),
            (["--jar", PROBE_JAR, "--main-class", "probe.Main", "--output", out, "--jdk", empty_jdk],
             f"bundle: the JDK at {empty_jdk} has no jlink"),
            (["--jar", PROBE_JAR, "--main-class", "probe.Main", "--output", not_empty],
             "bundle: the output folder " + not_empty + " exists and is not empty"),
            (["--jar", PROBE_JAR, "--output", out], "--jar, --main-class and --output are required"),
        ]
        for args, message in cases:
            with self.subTest(message=message):
                result = bundle(*args)
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
