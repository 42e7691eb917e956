"""The splash screen as java shows it: -splash: and the main jar's SplashScreen-Image
put the image on the screen before the VM starts (read from Xvfb's frame buffer
while main waits, before it touches AWT), SplashScreen.getSplashScreen() gives it
to the program as java's does, and without a display the program runs without it
and without the library."""

import atexit
import functools
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import common
import xvfb
from bundle_jars_test import jar, javac

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUNDLE = os.path.join(ROOT, "script", "bundle")
JDK = os.environ.get("JDK_HOME", "/usr/lib/jvm/java-17-openjdk-amd64")
LAUNCHER = os.environ.get("LAUNCHER")
WORK = tempfile.mkdtemp(prefix="splash-test-")
atexit.register(shutil.rmtree, WORK, True)

SCREEN = (320, 240)
IMAGE = (120, 80)  # left half red, right half blue
RED, BLUE = (255, 0, 0), (0, 0, 255)
# Where the image shows: in the middle of the screen, as {colour: [x0, y0, x1, y1, pixels]}.
_LEFT, _TOP, _HALF = (SCREEN[0] - IMAGE[0]) // 2, (SCREEN[1] - IMAGE[1]) // 2, IMAGE[0] // 2
CENTRED = {RED: [_LEFT, _TOP, _LEFT + _HALF - 1, _TOP + IMAGE[1] - 1, _HALF * IMAGE[1]],
           BLUE: [_LEFT + _HALF, _TOP, _LEFT + IMAGE[0] - 1, _TOP + IMAGE[1] - 1, _HALF * IMAGE[1]]}

# main says it runs, waits for a line, then says whether the splash-screen library
# is loaded; sp's main then says what SplashScreen gives it. plain's never touches AWT.
MAIN = """package %s;
public class Main {
  public static void main(String[] args) throws Exception {
    System.out.println("main");
    System.out.flush();
    new java.io.BufferedReader(new java.io.InputStreamReader(System.in)).readLine();
    System.out.println("library " + java.nio.file.Files.readString(java.nio.file.Path.of("/proc/self/maps"))
        .contains("libsplashscreen"));
%s  }
}
"""
SPLASH = """\
    java.awt.SplashScreen s = java.awt.GraphicsEnvironment.isHeadless() ? null : java.awt.SplashScreen.getSplashScreen();
    System.out.println(s == null ? "splash null"
        : "splash " + s.getSize().width + "x" + s.getSize().height + " " + s.getImageURL());
"""


def two_colours(x, y):
    return RED if x < IMAGE[0] // 2 else BLUE


def run(command, **kwargs):
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.run(command, capture_output=True, text=True, timeout=600, **kwargs)


@functools.lru_cache(maxsize=None)
def fixture():
    """sp.jar and plain.jar, whose manifest names its image img/logo.png, and the
    image as a file. Each jar holds its own class alone: plain's must not bring
    java.desktop in by its code."""
    folder = tempfile.mkdtemp(dir=WORK, prefix="fixture-")
    image = common.png(*IMAGE, two_colours)
    with open(os.path.join(folder, "splash.png"), "wb") as f:
        f.write(image)
    jar(os.path.join(folder, "sp.jar"), javac(folder, {"sp/Main.java": MAIN % ("sp", SPLASH)}))
    plain = javac(folder, {"plain/Main.java": MAIN % ("plain", "")})
    os.makedirs(os.path.join(plain, "img"))
    with open(os.path.join(plain, "img", "logo.png"), "wb") as f:
        f.write(image)
    jar(os.path.join(folder, "plain.jar"), plain, manifest="SplashScreen-Image: img/logo.png\n")
    return folder


@functools.lru_cache(maxsize=None)
def bundled(kind):
    jars = fixture()
    if kind == "option":
        given = ["--jar", os.path.join(jars, "sp.jar"), "--main-class", "sp.Main",
                 "--vm-option", "-splash:" + os.path.join(jars, "splash.png")]
    else:
        given = ["--jar", os.path.join(jars, "plain.jar"), "--main-class", "plain.Main"]
    out = os.path.join(tempfile.mkdtemp(dir=WORK, prefix="folder-"), "app")
    result = run([sys.executable, BUNDLE, "--launcher", LAUNCHER, "--jdk", JDK, *given, "--output", out])
    assert result.returncode == 0, result.stderr
    return out


def frame_buffer(path):
    """Xvfb's screen, as its -fbdir file holds it (XWD, 32 bits a pixel):
    {(r, g, b): [x0, y0, x1, y1, count]} of the pure colours wanted."""
    with open(path, "rb") as f:
        data = f.read()
    header = struct.unpack(">25I", data[:100])
    size, width, height, order, bits, line, colours = (header[0], header[4], header[5], header[7], header[11],
                                                       header[12], header[19])
    assert bits == 32, f"{bits} bits a pixel"
    pixels = data[size + colours * 12:]
    found = {}
    for y in range(height):
        row = pixels[y * line:y * line + width * 4]
        for x in range(width):
            value = int.from_bytes(row[x * 4:x * 4 + 4], "little" if order == 0 else "big")
            colour = ((value >> 16) & 255, (value >> 8) & 255, value & 255)
            if colour in (RED, BLUE):
                box = found.setdefault(colour, [x, y, x, y, 0])
                box[:5] = min(box[0], x), min(box[1], y), max(box[2], x), max(box[3], y), box[4] + 1
    return found


@unittest.skipUnless(shutil.which("Xvfb"), "needs Xvfb (xvfb)")
class Splash(unittest.TestCase):
    def start(self, folder, display):
        """The folder's program up to main's first line, with the display or none."""
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "GDK_SCALE")}
        if display:
            env["DISPLAY"] = display
        program = subprocess.Popen([os.path.join(folder, "launcher-linux")], env=env, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=WORK)
        self.addCleanup(xvfb.stop, program)
        self.assertEqual(program.stdout.readline(), "main\n")
        return program

    @staticmethod
    def finish(program):
        out, err = program.communicate("go\n", timeout=120)
        return program.returncode, out, err

    @staticmethod
    def screen(buffer, wanted):
        """What the screen shows once it shows `wanted`, or after 20 seconds."""
        deadline = time.monotonic() + 20
        while True:
            found = frame_buffer(buffer)
            if found == wanted or time.monotonic() > deadline:
                return found
            time.sleep(0.2)

    def test_the_image_is_shown_before_main_and_given_to_the_program(self):
        display, buffer = self.display()
        for kind in ("option", "manifest"):
            with self.subTest(kind=kind):
                folder = bundled(kind)
                with open(os.path.join(folder, "config.json")) as f:
                    self.assertEqual(json.load(f)["splash"], "$APPDIR/splash.png")
                with open(os.path.join(folder, "jre", "release")) as f:
                    self.assertIn("java.desktop", f.read())
                program = self.start(folder, display)
                self.assertEqual(self.screen(buffer, CENTRED), CENTRED)
                status, out, err = self.finish(program)
                self.assertEqual((status, err), (0, ""))
                if kind == "manifest":
                    self.assertEqual(out, "library true\n")
                    continue
                image = os.path.join(folder, "splash.png")
                self.assertEqual(out, f"library true\nsplash {IMAGE[0]}x{IMAGE[1]} file:{image}\n")
                # java, given the same image, gives the program the same.
                java = subprocess.run([os.path.join(folder, "jre", "bin", "java"), "-splash:" + image, "-cp",
                                       os.path.join(folder, "sp.jar"), "sp.Main"], input="go\n", text=True,
                                      capture_output=True, timeout=120, env=dict(os.environ, DISPLAY=display))
                self.assertEqual(java.stdout, "main\n" + out)
                # The image goes when the process ends.
                self.assertEqual(self.screen(buffer, {}), {})

    def test_without_a_display_the_program_runs_without_the_library(self):
        program = self.start(bundled("option"), None)
        self.assertEqual(self.finish(program), (0, "library false\nsplash null\n", ""))

    def display(self):
        """A display whose screen is in a file that the test reads, and that file."""
        fbdir = tempfile.mkdtemp(dir=WORK, prefix="fb-")
        display = xvfb.start(self, "-nocursor", "-fbdir", fbdir, "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24")
        return display, os.path.join(fbdir, "Xvfb_screen0")


if __name__ == "__main__":
    import runner

    runner.main()
