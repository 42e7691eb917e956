"""The launcher runs main as the java command does: folders made by script/bundle on
JDK 17 and Temurin 25 give what `java` of the folder's own runtime gives for the same
class path or module path, byte for byte: output, traces and exit status."""

import atexit
import functools
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import common
import xvfb

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUNDLE = os.path.join(ROOT, "script", "bundle")
JDK17 = os.environ.get("JDK_HOME", "/usr/lib/jvm/java-17-openjdk-amd64")
JDK25 = os.environ.get("TEMURIN_HOME", "/usr/lib/jvm/temurin-25-jdk-amd64")
LAUNCHER = os.environ.get("LAUNCHER")
# Debian's openjfx: the modular jars and, from libopenjfx-jni, the native libraries.
OPENJFX_JARS = "/usr/share/openjfx/lib"
OPENJFX_LIBS = "/usr/lib/x86_64-linux-gnu/jni"
WORK = tempfile.mkdtemp(prefix="java-start-test-")
atexit.register(shutil.rmtree, WORK, True)

# A class path program whose main class is not public; it shows what java gives it.
CLASS_PROGRAM = {
    "app/Main.java": """package app;
class Main {
  public static void main(String[] args) throws Exception {
    System.out.println("args " + java.util.Arrays.toString(args));
    System.out.println("java.class.path " + System.getProperty("java.class.path"));
    System.out.println("sun.java.command " + System.getProperty("sun.java.command"));
    StackTraceElement[] stack = new Throwable().getStackTrace();
    System.out.println("bottom frame " + stack[stack.length - 1]);
    String what = args.length > 0 ? args[args.length - 1] : "";
    if (what.startsWith("exit:")) System.exit(Integer.parseInt(what.substring(5)));
    if (what.equals("throw")) lib.Lib.fail();
    if (what.equals("thread")) {
      Thread later = new Thread(() -> {
        try { Thread.sleep(300); } catch (InterruptedException e) { }
        System.out.println("non-daemon thread ended");
        System.exit(5);
      });
      later.start();
    }
  }
}
""",
    "lib/Lib.java": """package lib;
public class Lib {
  public static void fail() { throw new IllegalStateException("from lib", new RuntimeException("cause")); }
}
""",
}

# JEP 512 (JDK 25): a compact source file's instance main without parameters, and a
# class where java prefers the instance main(String[]) to the static main().
JEP512_PROGRAM = {
    "App.java": """void main() {
  System.out.println("instance main() of " + getClass().getName() + ", " + System.getProperty("sun.java.command"));
}
""",
    "Both.java": """class Both {
  void main(String[] args) { System.out.println("instance main(String[]) " + args.length); }
  static void main() { System.out.println("static main()"); }
}
""",
}

# Two modules: app uses a service that it provides itself through greet's interface.
MODULE_PROGRAM = {
    "greet/module-info.java": "module greet { exports greet.spi; requires java.logging; }",
    "greet/greet/spi/Greeter.java": "package greet.spi; public interface Greeter { String greet(String who); }",
    "app/module-info.java": """module app {
  requires greet;
  uses greet.spi.Greeter;
  provides greet.spi.Greeter with app.Hello;
}""",
    "app/app/Hello.java": """package app;
public class Hello implements greet.spi.Greeter { public String greet(String who) { return "hello " + who; } }""",
    "app/app/Main.java": """package app;
public class Main {
  public static void main(String[] args) {
    int found = 0;
    for (greet.spi.Greeter g : java.util.ServiceLoader.load(greet.spi.Greeter.class)) {
      System.out.println(g.greet(String.join(" ", args)));
      found++;
    }
    for (String p : new String[] {"jdk.module.main", "jdk.module.main.class", "sun.java.command", "java.class.path"})
      System.out.println(p + " " + System.getProperty(p));
    System.out.println("module " + Main.class.getModule().getName() + " " + ModuleLayer.boot().modules().size()
        + " modules, java.compiler " + ModuleLayer.boot().findModule("java.compiler").isPresent());
    System.exit(found == 1 ? 0 : 3);
  }
}""",
}

# A window named after the class at the bottom of the main thread's stack.
SWING_PROGRAM = {
    "ui/Window.java": """package ui;
class Window {
  public static void main(String[] args) throws Exception {
    javax.swing.SwingUtilities.invokeAndWait(() -> {
      javax.swing.JFrame frame = new javax.swing.JFrame(args[0]);
      frame.setSize(200, 100);
      frame.setVisible(true);
    });
  }
}
""",
}

# An Application subclass without main: only java's launcher helper can start it.
JAVAFX_PROGRAM = {
    "fx/FxApp.java": """package fx;

public class FxApp extends javafx.application.Application {
  @Override
  public void start(javafx.stage.Stage stage) {
    stage.setTitle(getParameters().getRaw().get(0));
    stage.setScene(new javafx.scene.Scene(new javafx.scene.control.Label("fx"), 200, 100));
    stage.show();
    // A training run ends by itself once the test has made the file "seen" here, on
    // the bundle's word that it read the class; after two minutes whatever it said.
    if (getParameters().getRaw().get(0).equals("trained")) {
      long deadline = System.nanoTime() + 120_000_000_000L;
      javafx.animation.Timeline looking = new javafx.animation.Timeline(
          new javafx.animation.KeyFrame(javafx.util.Duration.millis(50), e -> {
            if (java.nio.file.Files.exists(java.nio.file.Path.of("seen")) || System.nanoTime() > deadline) {
              javafx.application.Platform.exit();
            }
          }));
      looking.setCycleCount(javafx.animation.Animation.INDEFINITE);
      looking.play();
    }
  }
}
""",
}


def run(command, **kwargs):
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.run(command, capture_output=True, text=True, timeout=600, **kwargs)


def compile_jars(jdk, sources, jars, module_source=False, main_classes=None, javac_options=()):
    """Compiles `sources` and makes one jar per entry of `jars` ({jar name: packages
    or module}), with the Main-Class of `main_classes` ({jar name: class}); gives the
    folder that holds them."""
    folder = tempfile.mkdtemp(dir=WORK, prefix="fixture-")
    src, classes = os.path.join(folder, "src"), os.path.join(folder, "classes")
    for name, text in sources.items():
        os.makedirs(os.path.join(src, os.path.dirname(name)), exist_ok=True)
        with open(os.path.join(src, name), "w") as f:
            f.write(text)
    javac = [os.path.join(jdk, "bin", "javac"), *javac_options, "-d", classes]
    if module_source:
        javac += ["--module-source-path", src, "-m", ",".join(jars.values())]
    else:
        javac += [os.path.join(src, name) for name in sources]
    result = run(javac)
    assert result.returncode == 0, result.stderr
    for jar, contents in jars.items():
        if module_source:
            command = ["-C", os.path.join(classes, contents), "."]
        else:
            command = [part for package in contents for part in ("-C", classes, package)]
        if jar in (main_classes or {}):
            command = ["--main-class", main_classes[jar], *command]
        result = run([os.path.join(jdk, "bin", "jar"), "--create", "--file", os.path.join(folder, jar), *command])
        assert result.returncode == 0, result.stderr
    return folder


@functools.lru_cache(maxsize=None)
def module_jars(jdk):
    return compile_jars(jdk, MODULE_PROGRAM, {"app.jar": "app", "greet.jar": "greet"}, module_source=True,
                        main_classes={"app.jar": "app.Main"})


@functools.lru_cache(maxsize=None)
def bundled(jdk, kind, *options):
    """A folder of the `kind` program bundled on `jdk` with `options`."""
    if kind == "class":
        jars = compile_jars(jdk, CLASS_PROGRAM, {"app.jar": ["app"], "lib.jar": ["lib"]})
        given = ["--jar", os.path.join(jars, "app.jar"), "--main-class", "app.Main",
                 "--class-path", os.path.join(jars, "lib.jar")]
    elif kind == "jep512":
        jars = compile_jars(jdk, JEP512_PROGRAM, {"app.jar": ["App.class", "Both.class"]})
        given = ["--jar", os.path.join(jars, "app.jar")]
    elif kind == "module":
        jars = module_jars(jdk)
        given = ["--module-path", os.path.join(jars, "greet.jar"), "--module-path", os.path.join(jars, "app.jar")]
    elif kind == "javafx":
        jars = compile_jars(jdk, JAVAFX_PROGRAM, {"fx.jar": ["fx"]},
                            javac_options=["--module-path", OPENJFX_JARS, "--add-modules", "javafx.controls"])
        given = ["--jar", os.path.join(jars, "fx.jar"), "--main-class", "fx.FxApp", *openjfx_options()]
    elif kind == "javafx-module-path":
        # As java -cp fx.jar --module-path lib --add-modules javafx.controls runs it.
        jars = compile_jars(jdk, JAVAFX_PROGRAM, {"fx.jar": ["fx"]},
                            javac_options=["--module-path", OPENJFX_JARS, "--add-modules", "javafx.controls"])
        given = ["--jar", os.path.join(jars, "fx.jar"), "--main-class", "fx.FxApp", "--module-path", openjfx_lib(),
                 "--add-modules", "javafx.controls"]
    else:
        jars = compile_jars(jdk, SWING_PROGRAM, {"ui.jar": ["ui"]})
        given = ["--jar", os.path.join(jars, "ui.jar"), "--main-class", "ui.Window"]
    out = os.path.join(tempfile.mkdtemp(dir=WORK, prefix="folder-"), "app")
    result = run([sys.executable, BUNDLE, "--launcher", LAUNCHER, "--jdk", jdk, *given, *options, "--output", out])
    assert result.returncode == 0, result.stderr
    return out


def openjfx_options():
    """The bundle's options that bring Debian's JavaFX along: its jars and native
    libraries in the folder's lib/, the jars as modules (java starts an Application
    subclass only from the javafx.graphics module), and the JDK modules they need."""
    return ["--app-content", openjfx_lib(), "--add-modules", "java.desktop,java.xml,jdk.unsupported",
            "--vm-option", "--module-path=$APPDIR/lib", "--vm-option", "--add-modules=javafx.controls"]


def openjfx_lib():
    """A folder of JavaFX's modular jars and their native libraries, as JavaFX's SDK
    has them: links to Debian's (links out of a folder are copied as what they lead to)."""
    lib = os.path.join(tempfile.mkdtemp(dir=WORK, prefix="openjfx-"), "lib")
    os.mkdir(lib)
    for module in ("base", "graphics", "controls"):
        os.symlink(os.path.join(OPENJFX_JARS, f"javafx.{module}.jar"), os.path.join(lib, f"javafx.{module}.jar"))
    for name in ("glass", "glassgtk3", "prism_es2", "prism_sw", "prism_common", "decora_sse", "javafx_font",
                 "javafx_font_freetype", "javafx_font_pango", "javafx_iio"):
        os.symlink(os.path.join(OPENJFX_LIBS, f"lib{name}.so"), os.path.join(lib, f"lib{name}.so"))
    return lib


def folder_java(folder):
    return os.path.join(folder, "jre", "bin", "java")


def config(folder):
    with open(os.path.join(folder, "config.json")) as f:
        return json.load(f)


def class_path(folder):
    return os.pathsep.join(os.path.join(folder, p) for p in config(folder)["classPath"])


def start(folder, args):
    return run([os.path.join(folder, "launcher-linux"), *args], cwd=WORK)


def temurin():
    if not os.path.isfile(os.path.join(JDK25, "bin", "jlink")):
        raise unittest.SkipTest(f"no Temurin 25 at {JDK25} (TEMURIN_HOME)")
    return JDK25


def each_jdk(case):
    """JDK 17, then Temurin 25, each in a subtest of `case`: a missing Temurin
    skips its own cases alone."""
    for jdk in (JDK17, JDK25):
        with case.subTest(jdk=jdk):
            if jdk == JDK25:
                temurin()
            yield jdk


class ClassPath(unittest.TestCase):
    CASES = [
        ([], 0),
        (["a", "b c", "\u00e9"], 0),
        (["exit:3"], 3),
        # The trace as java shows it, from the uncaught-exception handler, status 1.
        (["throw"], 1),
        # main returns; the process lives on with the thread, which ends it.
        (["thread"], 5),
    ]

    def test_the_program_gets_what_java_gives_it(self):
        for jdk in each_jdk(self):
            folder = bundled(jdk, "class")
            self.assertNotIn("jar", config(folder))
            for args, status in self.CASES:
                with self.subTest(jdk=jdk, args=args):
                    expected = run([folder_java(folder), "-cp", class_path(folder), "app.Main", *args], cwd=WORK)
                    got = start(folder, args)
                    self.assertEqual(expected.returncode, status, expected.stderr)
                    self.assertEqual((got.returncode, got.stdout, got.stderr),
                                     (expected.returncode, expected.stdout, expected.stderr))
            self.assertIn("bottom frame app.Main.main(", got.stdout)

    def test_fixed_and_default_arguments(self):
        folder = bundled(JDK17, "class", "--argument", "--conf", "--argument", "x y",
                         "--default-argument", "-h", "--default-argument", "exit:4")
        cases = [
            # The fixed arguments always come first; the defaults only where the user gives none.
            ([], ["--conf", "x y", "-h", "exit:4"], 4),
            (["a"], ["--conf", "x y", "a"], 0),
            # An empty argument is an argument.
            ([""], ["--conf", "x y", ""], 0),
        ]
        for args, java_args, status in cases:
            with self.subTest(args=args):
                expected = run([folder_java(folder), "-cp", class_path(folder), "app.Main", *java_args], cwd=WORK)
                got = start(folder, args)
                self.assertEqual((got.returncode, got.stdout, got.stderr),
                                 (status, expected.stdout, expected.stderr))


class Jep512(unittest.TestCase):
    def test_main_methods_of_jdk_25(self):
        folder = bundled(temurin(), "jep512", "--main-class", "App")
        for main in ("App", "Both"):
            with self.subTest(main=main):
                expected = run([folder_java(folder), "-cp", class_path(folder), main, "a"], cwd=WORK)
                given = dict(config(folder), mainClass=main)
                with open(os.path.join(folder, "config.json"), "w") as f:
                    json.dump(given, f)
                got = start(folder, ["a"])
                self.assertEqual(expected.returncode, 0, expected.stderr)
                self.assertEqual((got.returncode, got.stdout, got.stderr),
                                 (0, expected.stdout, expected.stderr))


class Modules(unittest.TestCase):
    def test_the_module_runs_as_java_m_runs_it(self):
        for jdk in each_jdk(self):
            # A JDK module and a module of the program added by the VM options: only the
            # first is jlink's.
            folder = bundled(jdk, "module", "--module", "app", "--vm-option", "--add-modules greet,java.compiler")
            modules = config(folder)["modulePath"]
            with open(os.path.join(folder, "jre", "release")) as f:
                release = f.read()
            for args in ([], ["x", "y"]):
                with self.subTest(jdk=jdk, args=args):
                    expected = run([folder_java(folder), "--add-modules=greet,java.compiler", "-p",
                                    os.pathsep.join(os.path.join(folder, m) for m in modules), "-m", "app", *args],
                                   cwd=WORK)
                    got = start(folder, args)
                    self.assertEqual(expected.returncode, 0, expected.stdout + expected.stderr)
                    self.assertIn("jdk.module.main app\njdk.module.main.class app.Main\n", expected.stdout)
                    self.assertEqual((got.returncode, got.stdout, got.stderr),
                                     (0, expected.stdout, expected.stderr))
            self.assertIn("java.logging", release)  # required by greet
            self.assertIn("java.compiler", release)

    def test_a_module_or_class_that_java_cannot_find_stops_the_bundle(self):
        for module, said in (("nosuch", "java: Error occurred during initialization of boot layer"),
                             ("app/app.Nosuch", "java: Error: Could not find or load main class app.Nosuch")):
            with self.subTest(module=module):
                out = os.path.join(tempfile.mkdtemp(dir=WORK, prefix="bad-"), "app")
                result = run([sys.executable, BUNDLE, "--launcher", LAUNCHER, "--jdk", JDK17, "--module", module,
                              "--module-path", module_jars(JDK17), "--output", out])
                self.assertEqual(result.returncode, 1)
                self.assertIn(said, result.stderr)
                self.assertEqual(result.stderr.splitlines()[-1],
                                 f"jarwick: --module {module}: java cannot start it from --module-path "
                                 "(its words are above)")
                self.assertFalse(os.path.exists(out))


@unittest.skipUnless(shutil.which("Xvfb") and shutil.which("xprop"), "needs Xvfb and xprop (xvfb, x11-utils)")
class Window(unittest.TestCase):
    def test_the_window_class_is_javas(self):
        classes = self.window_classes(bundled(JDK17, "swing"))
        self.assertEqual(classes[0], 'WM_CLASS(STRING) = "ui-Window", "ui-Window"')
        self.assertEqual(classes[1], classes[0])

    def test_a_javafx_application_without_main_has_javas_window_class(self):
        for place in (os.path.join(OPENJFX_JARS, "javafx.graphics.jar"), os.path.join(OPENJFX_LIBS, "libglass.so")):
            self.assertTrue(os.path.exists(place), f"no {place}: install openjfx (script/lib/packages.sh)")
        classes = self.window_classes(bundled(JDK17, "javafx"))
        self.assertEqual(classes[0], 'WM_CLASS(STRING) = "fx.FxApp", "fx.FxApp"')
        self.assertEqual(classes[1], classes[0])

    def test_a_class_path_program_takes_javafx_from_a_module_path(self):
        self.needs_openjfx()
        folder = bundled(JDK17, "javafx-module-path")
        # No VM option written by hand: the folder carries the module path and the root module.
        self.assertEqual(config(folder)["modulePath"], [f"mods/javafx.{m}.jar" for m in ("base", "controls", "graphics")])
        self.assertIn("--add-modules=javafx.controls", config(folder)["vmArgs"])
        classes = self.window_classes(folder)
        self.assertEqual(classes[0], 'WM_CLASS(STRING) = "fx.FxApp", "fx.FxApp"')
        self.assertEqual(classes[1], classes[0])

    def test_the_training_run_tells_the_class_its_windows_have(self):
        # JavaFX names its windows after the class, dots kept: not AWT's fx-FxApp.
        self.needs_openjfx()
        jars = compile_jars(JDK17, JAVAFX_PROGRAM, {"fx.jar": ["fx"]},
                            javac_options=["--module-path", OPENJFX_JARS, "--add-modules", "javafx.controls"])
        here = tempfile.mkdtemp(dir=WORK, prefix="folder-")
        out = os.path.join(here, "app")
        result = common.bundle_telling([sys.executable, BUNDLE, "--launcher", LAUNCHER, "--jdk", JDK17, "--jar",
                                        os.path.join(jars, "fx.jar"), "--main-class", "fx.FxApp", "--module-path",
                                        openjfx_lib(), "--add-modules", "javafx.controls", "--desktop", "--output",
                                        out, "--train", "--", "trained"], here,
                                       dict(os.environ, DISPLAY=xvfb.start(self)), os.path.join(here, "seen"))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("training: the program's windows have the class fx.FxApp (the menu entry's StartupWMClass)\n",
                      result.stdout)

    def needs_openjfx(self):
        for place in (os.path.join(OPENJFX_JARS, "javafx.graphics.jar"), os.path.join(OPENJFX_LIBS, "libglass.so")):
            self.assertTrue(os.path.exists(place), f"no {place}: install openjfx (script/lib/packages.sh)")

    def window_classes(self, folder):
        """The window class of the folder's program started by the folder's java with
        the folder's VM options and class path, then by the launcher."""
        display = xvfb.start(self)
        options = [option.replace("$APPDIR", folder) for option in config(folder).get("vmArgs", [])]
        modules = [os.path.join(folder, m) for m in config(folder).get("modulePath", [])]
        java = [folder_java(folder), *(["--module-path", os.pathsep.join(modules)] if modules else []), *options,
                "-cp", class_path(folder), config(folder)["mainClass"]]
        return [xvfb.shown_class(self, display, title, command + [title])
                for command, title in ((java, "by-java"), ([os.path.join(folder, "launcher-linux")], "by-launcher"))]


if __name__ == "__main__":
    import runner

    runner.main()
