"""What the bundle checks and adds before it ships a folder: the VM options, tried
once; the modules that programs load at run time; and what it leaves behind."""

import contextlib
import io
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest

import common
from bundle_jars_test import jar, javac
from bundle_test import BUNDLE, JDK, LAUNCHER, WORK, app_args, built, bundle, java_feature, pe_file, start

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "script"))

from bundler import vm_check  # noqa: E402
from bundler.folder import Plan  # noqa: E402
from bundler.messages import Failure  # noqa: E402
from bundler.options import parse_args  # noqa: E402

COMPILER = """package comp;
public class Comp {
  public static void main(String[] args) {
    javax.tools.JavaCompiler javac = javax.tools.ToolProvider.getSystemJavaCompiler();
    if (javac == null) { System.out.println("no compiler"); System.exit(2); }
    System.exit(javac.run(null, null, null, args));
  }
}
"""


def fresh(prefix):
    return tempfile.mkdtemp(dir=WORK, prefix=prefix)


def listing(folder):
    return [os.path.join(top, name) for top, dirs, files in os.walk(folder) for name in dirs + files]


class VmOptions(unittest.TestCase):
    def test_options_the_vm_refuses_stop_the_bundle_with_its_words(self):
        cases = [
            (["-Xmx5q"], "jarwick: the runtime's VM refuses the VM options: Invalid maximum heap size: -Xmx5q"),
            # Refused as the VM starts, after the options: its words without the trace.
            (["-Djava.system.class.loader=no.Such"],
             "jarwick: the runtime's VM refuses the VM options: Error occurred during initialization of VM; "
             "java.lang.Error: no.Such; Caused by: java.lang.ClassNotFoundException: no.Such"),
            # The VM's log lines and warnings before its refusal (JDK 21 warns of the
            # class loader so) are not its reasons.
            (["-Xlog:gc", "-Djava.system.class.loader=no.Such"],
             "jarwick: the runtime's VM refuses the VM options: Error occurred during initialization of VM; "
             "java.lang.Error: no.Such; Caused by: java.lang.ClassNotFoundException: no.Such"),
            # java takes it itself, and would pass it; the VM the launcher starts refuses it.
            (["-server"], "jarwick: --vm-option -server: -server is an option of the java command, not of the VM"),
        ]
        for vm_options, message in cases:
            with self.subTest(vm_options=vm_options):
                work = fresh("bundle-vm-")
                args = [a for option in vm_options for a in ("--vm-option", option)]
                result = bundle(*app_args("--output", os.path.join(work, "app"), *args))
                common.refused(self, result, message[len("jarwick: "):])
                self.assertEqual(os.listdir(work), [])

    def test_the_check_starts_the_folders_own_launcher_whose_vm_refuses_what_only_java_takes(self):
        # The java command would take -noverify itself (java -version passes); the VM that
        # the launcher creates refuses it at every start. What the VM takes passes.
        out, _ = built()
        with open(os.path.join(out, "config.json")) as f:
            config = json.load(f)
        before = sorted(listing(out))
        options = parse_args(["--jar", "app.jar", "--output", out, "--launcher", LAUNCHER])
        start_keys = {k: config[k] for k in ("classPath", "mainClass")}
        cases = [(["-noverify"], "the runtime's VM refuses the VM options: Unrecognized option: -noverify"),
                 (["-esa", "-ea:app...", "-verbose:gc"], None)]
        for extra, message in cases:
            with self.subTest(extra=extra):
                plan = Plan(start_keys, config["vmArgs"] + extra, java_feature(JDK), ":")
                with contextlib.redirect_stderr(io.StringIO()) as said:
                    if message:
                        with self.assertRaises(Failure) as caught:
                            vm_check.check(options, out, fresh("bundle-vm-work-"), plan)
                        self.assertEqual(str(caught.exception), message)
                    else:
                        vm_check.check(options, out, fresh("bundle-vm-work-"), plan)
                        # The probe ran, with the options: the VM's own words at its start.
                        self.assertIn("the VM says at every start: [", said.getvalue())
                # The folder as it was: the probe and its configuration gone.
                self.assertEqual(sorted(listing(out)), before)
                with open(os.path.join(out, "config.json")) as f:
                    self.assertEqual(json.load(f), config)

    def test_a_wrappers_argument_file_and_java_forms_are_taken_as_java_takes_them(self):
        work = fresh("bundle-argfile-")
        argfile = os.path.join(work, "app.args")
        with open(argfile, "w") as f:
            f.write("# from the vendor's wrapper\n-noverify -Dprobe.show=x.y,z\n-Dx.y=\"a b\"  # the greeting\n"
                    "--add-opens\n  java.base/java.lang=ALL-UNNAMED\n\"-Dz=first \\\n    second\"\n")
        out = os.path.join(work, "app")
        result = bundle("--jar", os.environ["PROBE_JAR"], "--main-class", "probe.Main", "--output", out,
                        "--vm-option", "@" + argfile, "--vm-option", "-ss2m")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("jarwick: note: the VM gets the java command's own forms of VM options as java gives them: "
                      "-noverify as -Xverify:none, -ss2m as -Xss2m\n", result.stderr)
        with open(os.path.join(out, "config.json")) as f:
            self.assertEqual(json.load(f)["vmArgs"][1:],
                             ["-Xverify:none", "-Dprobe.show=x.y,z", "-Dx.y=a b",
                              "--add-opens=java.base/java.lang=ALL-UNNAMED", "-Dz=first second", "-Xss2m"])
        got = start(out)
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertIn("property x.y=a b\nproperty z=first second\n", got.stdout)

    def test_accepted_options_leave_nothing_of_the_check_and_warnings_are_told(self):
        out = os.path.join(fresh("bundle-vm-"), "app")
        result = bundle(*app_args("--output", out, "--vm-option", "-Xlog:gc:file=$APPDIR/gc.log",
                                  "--vm-option", "--add-opens=no.such/p=ALL-UNNAMED", "--vm-option", "-Xmx64m"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("jarwick: note: with the folder's VM options the VM says at every start: "
                      "WARNING: Unknown module: no.such specified to --add-opens", result.stderr)
        # The check's VM wrote its log in the staged folder: not shipped.
        self.assertEqual([n for n in os.listdir(out) if n.startswith("gc.log")], [])
        self.assertEqual(start(out).returncode, 0)
        self.assertTrue(os.path.isfile(os.path.join(out, "gc.log")))

    def test_a_windows_runtime_is_checked_with_a_jdk_of_its_release_here(self):
        launcher = os.path.join(fresh("bundle-x86-"), "launcher.exe")
        pe_file(launcher, 0x14C, False)
        runtimes = {}
        for version in (str(java_feature(JDK)), "11.0.2"):
            runtimes[version] = os.path.join(fresh("bundle-runtime-"), "runtime")
            pe_file(os.path.join(runtimes[version], "bin", "server", "jvm.dll"), 0x14C, True)
            with open(os.path.join(runtimes[version], "release"), "w") as f:
                f.write(f'JAVA_VERSION="{version}"\n')
        here = runtimes[str(java_feature(JDK))]
        # An agent named as Windows names it, found in the staged folder by the host's VM.
        agent = fresh("bundle-agent-")
        jar(os.path.join(agent, "agent", "agent.jar"),
            javac(agent, {"ag/Agent.java": "package ag; public class Agent { "
                                           "public static void premain(String a) {} }"}),
            "Premain-Class: ag.Agent\n")
        with_agent = ["--app-content", os.path.join(agent, "agent"),
                      "--vm-option", "-javaagent:$APPDIR\\agent\\agent.jar"]
        cases = [
            (here, ["--jdk", JDK, "--vm-option", "-Xmx5q"], 1,
             f"jarwick: the VM of {JDK} (for the windows-x86 runtime) refuses the VM options: "
             "Invalid maximum heap size: -Xmx5q"),
            (here, ["--jdk", JDK, *with_agent], 0, ""),
            (here, ["--jdk", JDK, *with_agent[2:]], 1, "jarwick: the VM of "),
            (runtimes["11.0.2"], ["--vm-option", "-Xmx5q"], 0,
             "jarwick: note: the VM options were not checked: no JDK 11 on this machine"),
        ]
        if any(java_feature(os.path.join("/usr/lib/jvm", n)) == 11 for n in os.listdir("/usr/lib/jvm")
               if os.path.isfile(os.path.join("/usr/lib/jvm", n, "release"))):
            cases.pop()
        for runtime, extra, status, message in cases:
            with self.subTest(runtime=runtime):
                work = fresh("bundle-x86-out-")
                result = bundle(*app_args("--output", os.path.join(work, "app"), "--target", "windows-x86",
                                          "--runtime", runtime, *extra), launcher=launcher)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual(os.listdir(work), ["app"] if status == 0 else [])


class RunTimeModules(unittest.TestCase):
    def test_a_program_that_compiles_gets_javac_and_its_zip_file_system(self):
        folder = fresh("bundle-comp-")
        main = jar(os.path.join(folder, "comp.jar"), javac(folder, {"comp/Comp.java": COMPILER}, "--release", "11"))
        out = os.path.join(folder, "app")
        # Only java.compiler is named by the jar: javac is found by ServiceLoader.
        result = bundle("--jar", main, "--main-class", "comp.Comp", "--output", out,
                        "--vm-option", "-XX:StartFlightRecording:filename=$APPDIR/rec.jfr")
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(out, "jre", "release")) as f:
            modules = re.search(r'MODULES="([^"]*)"', f.read()).group(1).split()
        for module in ("java.compiler", "jdk.compiler", "jdk.zipfs", "jdk.jfr"):
            self.assertIn(module, modules)
        # TLS with EC certificates, a module of its own up to JDK 21.
        self.assertEqual("jdk.crypto.ec" in modules, java_feature(JDK) < 22)
        source = os.path.join(folder, "Hello.java")
        with open(source, "w") as f:
            f.write("class Hello {}\n")
        # --release 8 reads the JDK's ct.sym through the zip file system.
        got = start(out, ["--release", "8", "-d", os.path.join(folder, "classes"), source])
        self.assertEqual(got.returncode, 0, got.stdout + got.stderr)
        with open(os.path.join(folder, "classes", "Hello.class"), "rb") as f:
            self.assertEqual(struct.unpack(">H", f.read(8)[6:8])[0], 52)


def program(body):
    return {"m/Main.java": "package m; public class Main { public static void main(String[] a) throws Exception {"
                           f" {body} }} }}"}


# javax.lang.model alone (as Rhino's Java interop uses it) is not the compiler.
MODEL = program("System.out.println(javax.lang.model.SourceVersion.latest());")
# DNS records through JNDI come as a DirContext's attributes.
DIR_CONTEXT = program("new javax.naming.directory.InitialDirContext();")
PLAIN_CONTEXT = program("new javax.naming.InitialContext();")
# Programs that reach a module that the runtime loads at run time in one way each, or
# name its neighbour only: (sources, modules it gets, modules it must not get, lines
# under the runtime line).
JAVAC = "  + jdk.compiler: the system compiler, for java.compiler: need.jar names "
ZIPFS = "  + jdk.zipfs: javac's --release reads ct.sym through it, for jdk.compiler"
REACHES = [
    (MODEL, ["java.compiler"], ["jdk.compiler", "jdk.zipfs"],
     ["  - jdk.compiler (the system compiler, for java.compiler: no class of the jars names "
      "javax.tools.ToolProvider or com.sun.tools.javac or javax.tools; --add-modules jdk.compiler adds it)"]),
    # Ant's way: javac's main class by name, a string of the constant pool.
    (program("Object v = javax.lang.model.SourceVersion.latest(); Class.forName(\"com.sun.tools.javac.Main\");"),
     ["java.compiler", "jdk.compiler", "jdk.zipfs"], [], [JAVAC + "com.sun.tools.javac", ZIPFS]),
    # The rest of javax.tools is the compiler's API, used where a compiler runs.
    (program("System.out.println(javax.tools.Diagnostic.Kind.NOTE);"),
     ["java.compiler", "jdk.compiler", "jdk.zipfs"], [], [JAVAC + "javax/tools/", ZIPFS]),
    (DIR_CONTEXT, ["java.naming", "jdk.naming.dns"], [],
     ["  + jdk.naming.dns: JNDI dns: lookups, for java.naming: need.jar names javax/naming/directory/"]),
    (PLAIN_CONTEXT, ["java.naming"], ["jdk.naming.dns"],
     ["  - jdk.naming.dns (JNDI dns: lookups, for java.naming: no class of the jars names javax.naming.directory "
      "or com.sun.jndi.dns; --add-modules jdk.naming.dns adds it)"]),
]


def runtime_lines(stdout):
    """The runtime line and the lines under it that say why a module was added or left out."""
    lines = stdout.splitlines()
    at = next(i for i, line in enumerate(lines) if line.startswith("runtime: "))
    end = next((i for i in range(at + 1, len(lines)) if not lines[i].startswith("  ")), len(lines))
    return lines[at:end]


def jre_modules(out):
    with open(os.path.join(out, "jre", "release")) as f:
        return re.search(r'MODULES="([^"]*)"', f.read()).group(1).split()


class RunTimeModulesByNeed(unittest.TestCase):
    def test_a_module_loaded_at_run_time_comes_only_where_the_jars_reach_it(self):
        for sources, present, absent, lines in REACHES:
            with self.subTest(sources=sources):
                folder = fresh("bundle-need-")
                main = jar(os.path.join(folder, "need.jar"), javac(folder, sources, "--release", "11"))
                out = os.path.join(folder, "app")
                result = bundle("--jar", main, "--main-class", "m.Main", "--output", out)
                self.assertEqual(result.returncode, 0, result.stderr)
                modules = jre_modules(out)
                self.assertEqual([m for m in present if m not in modules], [])
                self.assertEqual([m for m in absent if m in modules], [])
                # Why each module beyond what jdeps found is there, and how to add one left out.
                said = runtime_lines(result.stdout)
                self.assertEqual([line for line in lines if line not in said], [], said)

    def test_the_system_compiler_by_toolprovider_or_by_hand(self):
        folder = fresh("bundle-byhand-")
        model = jar(os.path.join(folder, "model.jar"), javac(folder, MODEL, "--release", "11"))
        comp = jar(os.path.join(folder, "comp.jar"), javac(folder, {"comp/Comp.java": COMPILER}, "--release", "11"))
        for main, main_class, extra in ((comp, "comp.Comp", []), (model, "m.Main", ["--add-modules", "jdk.compiler"])):
            with self.subTest(main=main, extra=extra):
                out = os.path.join(fresh("bundle-byhand-out-"), "app")
                result = bundle("--jar", main, "--main-class", main_class, "--output", out, *extra)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue({"jdk.compiler", "jdk.zipfs"} <= set(jre_modules(out)))
                if not extra:
                    self.assertIn("  + jdk.compiler: the system compiler, for java.compiler: comp.jar names "
                                  "javax/tools/ToolProvider", runtime_lines(result.stdout))


class JdepsOnce(unittest.TestCase):
    """jdeps's answer is kept in the user's cache under the jars' contents: a second
    bundle of the same jars runs no jdeps, a changed jar runs it again."""

    def test_a_second_bundle_of_the_same_jars_does_not_run_jdeps(self):
        folder = fresh("bundle-once-")
        # A JDK whose jdeps notes each run: the real one's tools, and a jdeps that records.
        jdk = os.path.join(folder, "jdk")
        os.makedirs(os.path.join(jdk, "bin"))
        for name in os.listdir(JDK):
            if name != "bin":
                os.symlink(os.path.join(JDK, name), os.path.join(jdk, name))
        for name in os.listdir(os.path.join(JDK, "bin")):
            if name != "jdeps":
                os.symlink(os.path.join(JDK, "bin", name), os.path.join(jdk, "bin", name))
        runs = os.path.join(folder, "jdeps-runs")
        with open(os.path.join(jdk, "bin", "jdeps"), "w") as f:
            f.write(f'#!/bin/sh\necho run >> "{runs}"\nexec "{JDK}/bin/jdeps" "$@"\n')
        os.chmod(os.path.join(jdk, "bin", "jdeps"), 0o755)
        env = dict(os.environ, XDG_CACHE_HOME=os.path.join(folder, "cache"), TMPDIR=fresh("bundle-once-tmp-"))
        main = jar(os.path.join(folder, "lib", "need.jar"), javac(folder, DIR_CONTEXT, "--release", "11"))

        def bundled(name):
            out = os.path.join(folder, name)
            result = subprocess.run([sys.executable, BUNDLE, "--launcher", LAUNCHER, "--jdk", jdk, "--jar", main,
                                     "--main-class", "m.Main", "--output", out], env=env, capture_output=True,
                                    text=True, stdin=subprocess.DEVNULL, timeout=600)
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(runs) as f:
                count = len(f.readlines())
            return result, count, jre_modules(out)

        first, count, modules = bundled("one")
        self.assertEqual(count, 1)
        self.assertNotIn("from the cache", first.stderr)
        second, count, again = bundled("two")
        self.assertEqual(count, 1, "jdeps ran again for the same jars")
        self.assertIn("jarwick: note: jdeps's answer for these jars comes from the cache", second.stderr)
        self.assertEqual(again, modules)
        self.assertEqual(runtime_lines(second.stdout), runtime_lines(first.stdout))
        cache = os.path.join(folder, "cache", "jarwick", "jdeps")
        self.assertEqual(os.stat(cache).st_mode & 0o777, 0o700)
        # The same name, other classes: read again.
        jar(main, javac(folder, PLAIN_CONTEXT, "--release", "11"))
        third, count, changed = bundled("three")
        self.assertEqual(count, 2)
        self.assertNotIn("from the cache", third.stderr)
        self.assertNotIn("jdk.naming.dns", changed)
        # A cache that others may write is not trusted.
        os.chmod(cache, 0o777)
        result = subprocess.run([sys.executable, BUNDLE, "--launcher", LAUNCHER, "--jdk", jdk, "--jar", main,
                                 "--main-class", "m.Main", "--output", os.path.join(folder, "four")], env=env,
                                capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=600)
        self.assertEqual((result.returncode, result.stderr.strip()),
                         (1, f"jarwick: the cache folder {cache} is not a folder of your own that only you can "
                             "write (make it so, or set XDG_CACHE_HOME)"))
        self.assertFalse(os.path.exists(os.path.join(folder, "four")))


class NoLitter(unittest.TestCase):
    """With TMPDIR, XDG_RUNTIME_DIR and XDG_CACHE_HOME fresh folders: a trained bundle
    leaves nothing there, and the run's output beside the folder."""

    def test_a_trained_bundle_leaves_nothing_in_the_temporary_folder(self):
        cases = [(["--", "printed"], 0, ["app", "app.training"]),
                 # A failed run's output is shown, and nothing is kept.
                 (["--", "exit:4"], 1, [])]
        for args, status, kept in cases:
            with self.subTest(args=args):
                own = {name: fresh(f"bundle-{name}-") for name in ("tmpdir", "runtime", "cache")}
                here = fresh("bundle-here-")
                env = dict(os.environ, TMPDIR=own["tmpdir"], XDG_RUNTIME_DIR=own["runtime"],
                           XDG_CACHE_HOME=own["cache"])
                out = os.path.join(here, "app")
                result = subprocess.run([sys.executable, BUNDLE, "--launcher", LAUNCHER,
                                         *app_args("--output", out, "--train", *args)],
                                        cwd=here, env=env, capture_output=True, text=True, stdin=subprocess.DEVNULL,
                                        timeout=600)
                self.assertEqual(result.returncode, status, result.stderr)
                # The bundle's own work folder stays, empty; beside it what jdeps found, kept for the
                # next bundle of the same jars.
                work = os.path.join(own["cache"], "jarwick", "work")
                readings = os.path.join(own["cache"], "jarwick", "jdeps")
                found = {name: sorted(p for p in listing(path) if not p.startswith(readings + "/"))
                         for name, path in own.items()}
                self.assertEqual(found, {"tmpdir": [], "runtime": [],
                                         "cache": sorted([os.path.dirname(work), work, readings])})
                self.assertEqual(sorted(os.listdir(here)), kept)
                if status == 0:
                    log = os.path.join(here, "app.training")
                    self.assertIn(f"training: 2 lines of the run's output (2 on standard output, 0 on standard "
                                  f"error) in {log}\n", result.stdout)
                    with open(os.path.join(log, "stdout.log")) as f:
                        self.assertEqual(f.readline(), "args [printed]\n")
                else:
                    self.assertIn("args [exit:4]\n", result.stdout)


if __name__ == "__main__":
    import runner

    runner.main()
