"""launcher-start.jar: its manifest lists the application's jars and its one
class, Start.java beside this file, starts the real main class."""

import json
import os
import shutil
import subprocess
import sys
import urllib.parse
import zipfile

from .messages import fail

START_JAR = "launcher-start.jar"
START_CLASS = "launcher.bundle.Start"
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "java", "launcher", "bundle", "Start.java")
HANDLE_CALL = "callThroughHandle(programArgs); // the call"


def source_text(main_class, java_class_path, direct):
    with open(SOURCE) as f:
        text = f.read()
    for constant, value in (("MAIN_CLASS", main_class), ("CLASS_PATH", "\n".join(java_class_path))):
        line = next(line for line in text.splitlines() if f" {constant} = " in line)
        text = text.replace(line, line.split(" = ")[0] + f" = {json.dumps(value)};")
    if direct:
        text = text.replace(HANDLE_CALL, f"{main_class.replace('$', '.')}.main(programArgs);")
    return text


def compile_class(jdk, work, main_class, java_class_path, class_path):
    """Compiles Start for the main class, calling it directly where javac can
    (a public class in a package), else through a method handle."""
    source_dir = os.path.join(work, "src", *START_CLASS.split(".")[:-1])
    os.makedirs(source_dir)
    source = os.path.join(source_dir, "Start.java")
    classes = os.path.join(work, "classes")
    javac = os.path.join(jdk, "bin", "javac")
    variants = [True, False] if "." in main_class else [False]
    result = None
    for direct in variants:
        with open(source, "w") as f:
            f.write(source_text(main_class, java_class_path, direct))
        # Class files of Java 8 run on every runtime that may be shipped; a JDK that can no
        # longer make them makes its oldest.
        for release in ("8", "11", "17"):
            shutil.rmtree(classes, ignore_errors=True)
            result = subprocess.run([javac, "--release", release, "-Xlint:-options", "-nowarn", "-cp",
                                     os.pathsep.join(class_path), "-d", classes, source],
                                    capture_output=True, text=True, stdin=subprocess.DEVNULL)
            if result.returncode == 0:
                return os.path.join(classes, *START_CLASS.split(".")) + ".class"
    sys.stderr.write(result.stdout + result.stderr)
    fail("javac could not compile the start class")


def folded(line):
    """A manifest line folded at 72 bytes."""
    data = line.encode("utf-8")
    parts = [data[:72]]
    data = data[72:]
    while data:
        parts.append(b" " + data[:71])
        data = data[71:]
    return b"\r\n".join(parts) + b"\r\n"


def write_jar(path, class_path, class_file):
    manifest = (folded("Manifest-Version: 1.0") + folded("Created-By: script/bundle")
                + folded("Class-Path: " + " ".join(urllib.parse.quote(p) for p in class_path)))
    if class_file is not None:
        manifest += folded("Main-Class: " + START_CLASS)
    manifest += b"\r\n"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("META-INF/MANIFEST.MF", manifest)
        if class_file is not None:
            z.write(class_file, START_CLASS.replace(".", "/") + ".class")
