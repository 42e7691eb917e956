"""Where a Linux folder and its packages run: the oldest glibc they need (the
newest GLIBC_x.y symbol version any of their ELF files needs, and the libc
versions a package's Depends or Requires name), and the oldest releases of the
common distributions that have it."""

import os
import re
import subprocess

from .messages import note, say
from .package import elf, linux
from .tools import java_feature

# Each release's glibc, oldest first.
RELEASES = {
    "Debian": (("10", (2, 28)), ("11", (2, 31)), ("12", (2, 36)), ("13", (2, 41))),
    "Ubuntu": (("18.04", (2, 27)), ("20.04", (2, 31)), ("22.04", (2, 35)), ("24.04", (2, 39))),
    "RHEL": (("7", (2, 17)), ("8", (2, 28)), ("9", (2, 34)), ("10", (2, 39))),
    "Fedora": (("28", (2, 27)), ("29", (2, 28)), ("30", (2, 29)), ("31", (2, 30)), ("32", (2, 31)),
               ("33", (2, 32)), ("34", (2, 33)), ("35", (2, 34)), ("36", (2, 35)), ("37", (2, 36)),
               ("38", (2, 37)), ("39", (2, 38)), ("40", (2, 39)), ("41", (2, 40)), ("42", (2, 41))),
}
# Debian 11's: what a folder should need at most to reach the systems still in use.
WIDE = (2, 31)
# What the Linux builds of the vendors' runtimes need.
VENDOR_GLIBC = "2.17"


def version(text):
    return tuple(int(n) for n in text.split(".")[:2])


def oldest(glibc):
    """{distribution: its oldest release whose glibc is `glibc` ("2.34") or newer};
    a distribution none of whose releases has it is left out."""
    wanted = version(glibc)
    found = {}
    for name, releases in RELEASES.items():
        for release, have in releases:
            if have >= wanted:
                found[name] = release
                break
    return found


def describe(glibc):
    """The reach, in words: "glibc 2.34 or newer: Debian 12, Ubuntu 22.04, RHEL 9, Fedora 35 and later"."""
    if glibc is None:
        return "no particular glibc"
    systems = oldest(glibc)
    named = ", ".join(f"{name} {release}" for name, release in systems.items())
    return f"glibc {glibc} or newer: " + (f"{named} and later" if named else "none of the releases known here")


def record(glibc):
    """The reach as the release folder keeps it."""
    return {"glibc": glibc, "oldest": oldest(glibc)} if glibc else {"glibc": None, "oldest": {}}


def newest(*versions):
    found = [v for v in versions if v]
    return max(found, key=version) if found else None


def of_folder(folder):
    return elf.glibc_needed(linux.elf_files(folder))


def named_by(package, format):
    """The newest glibc that a package's own Depends (libc6 (>= 2.34)) or Requires
    (libc.so.6(GLIBC_2.34)) names, where this machine can read it."""
    command = {"deb": ["dpkg-deb", "-f", package, "Depends"], "rpm": ["rpm", "-qp", "--requires", package]}
    if format not in command:
        return None
    try:
        result = subprocess.run(command[format], capture_output=True, text=True, stdin=subprocess.DEVNULL)
    except OSError:
        return None
    pattern = r"libc6 \(>= (\d+\.\d+)" if format == "deb" else r"GLIBC_(\d+\.\d+)"
    return newest(*re.findall(pattern, result.stdout))


def tell(options, folder, made):
    """The one line that says where the folder and its packages run, and how to reach
    older systems where it keeps off Debian 11's; each package's reach kept in
    options.package_reach for the release folder."""
    floor = of_folder(folder)
    options.package_reach = {}
    for format, path in made:
        options.package_reach[path] = record(newest(floor, named_by(path, format)))
    overall = newest(floor, *(r["glibc"] for r in options.package_reach.values()))
    say(f"reach: {describe(overall)}")
    if overall and version(overall) > WIDE and getattr(options, "runtime_request", None) is None:
        feature = java_feature(os.path.join(folder, "jre"))
        note(f"the folder needs glibc {overall}, newer than Debian 11's ({'.'.join(map(str, WIDE))}): --runtime "
             f"temurin:{feature}, whose Linux builds need glibc {VENDOR_GLIBC}, reaches older systems")
