"""launcher-class-path.jar, for --program-path-argument: config.json's "jar"
names one jar, so a program of several gets one whose manifest lists them."""

import urllib.parse
import zipfile

PATH_JAR = "launcher-class-path.jar"


def folded(line):
    """A manifest line folded at 72 bytes."""
    data = line.encode("utf-8")
    parts = [data[:72]]
    data = data[72:]
    while data:
        parts.append(b" " + data[:71])
        data = data[71:]
    return b"\r\n".join(parts) + b"\r\n"


def write_jar(path, class_path):
    manifest = (folded("Manifest-Version: 1.0") + folded("Created-By: script/bundle")
                + folded("Class-Path: " + " ".join(urllib.parse.quote(p) for p in class_path)) + b"\r\n")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("META-INF/MANIFEST.MF", manifest)
