"""A Debian package of the folder: /opt/<name>, /usr/bin/<name>, and what the
launcher and the runtime's libraries need as Depends."""

import base64
import email.utils
import gzip
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time

from .. import repository
from ..messages import fail, note, say
from ..tools import completed, run
from . import elf, linux, service

TOOLS = [("dpkg-deb", "dpkg"), ("dpkg-shlibdeps", "dpkg-dev"), ("lintian", "lintian"), ("xz", "xz-utils")]

# What lintian says of the layout on purpose, each with why.
OVERRIDES = [
    ("dir-or-file-in-opt", "[opt/*]", "the program keeps its own runtime and jars together in one folder"),
    ("jar-not-in-usr-share", "[opt/*]", "the jars belong to the program's folder, not to the system's Java"),
    ("unstripped-binary-or-object", "[opt/*/jre/*]", "the runtime's libraries as jlink made them"),
    ("embedded-library", "* [opt/*/jre/*]", "the runtime's libraries as their builder linked them"),
    ("classpath-contains-relative-path", "* [opt/*]", "jars named relative to the folder, where the bundle put them"),
    ("hardening-no-fortify-functions", "[opt/*]",
     "the launcher, its C++ library linked in, and the runtime's libraries as their builders made them"),
    ("extra-license-file", "[opt/*/jre/legal/*]", "the runtime's legal notices ship with it, as its licences ask"),
    ("package-contains-documentation-outside-usr-share-doc", "[opt/*/jre/*]",
     "the runtime's own files, which it reads where jlink put them"),
    ("no-manual-page", "[usr/bin/*]", "the program documents itself"),
    ("missing-intermediate-directory", "[opt/]",
     "/opt is the system's: shipped, dpkg would remove it with the program where no other package ships it"),
]

# A release folder's .deb enrols the repository it came from (repository.apt_enrolment).
ENROLMENT_OVERRIDES = [
    ("package-installs-apt-sources", "[etc/apt/sources.list.d/*]",
     "the program's own repository, which a user who installs its package by hand asks for, as with the "
     "page's commands"),
]


before_training = linux.before_training


def tools(options):
    return TOOLS + linux.tools(options)


def check(options):
    linux.check(options, TOOLS)
    linux.check_summary(options)
    name = options.package_name
    if not re.fullmatch(r"[a-z0-9][a-z0-9+.-]+", name):
        fail(f"{options.package_name_option} {name}: a Debian package name has two or more of a-z, 0-9, '+', '-', '.', "
             "starting with a letter or digit")
    if not re.fullmatch(r"[0-9][A-Za-z0-9.+~]*(-[A-Za-z0-9.+~]+)?", options.app_version):
        fail(f"--app-version {options.app_version}: a Debian version starts with a digit and has only "
             "letters, digits, '.', '+', '~' (and one '-' before a revision)")


# RFC 822's specials, but the '.' that names hold unquoted in Debian ("Example Inc.").
SPECIALS = set('()<>@,;:\\"[]')


def maintainer(options):
    """Debian names a person or team with a mail address; --vendor may give one,
    which stays as written. A name alone is quoted where it holds what the field's
    RFC 822 syntax reads otherwise (the Maintainer field and the changelog's line)."""
    vendor = options.vendor or options.package_name
    if re.search(r"<[^<>@\s]+@[^<>\s]+>$", vendor):
        return vendor
    if SPECIALS & set(vendor):
        vendor = '"' + vendor.replace("\\", "\\\\").replace('"', '\\"') + '"'
    return f"{vendor} <{options.package_name}@example.com>"


# The Debian packages of the system libraries that a launcher and a Java runtime
# link, for a package of another machine than this one, or whose libraries this
# system lacks, which dpkg-shlibdeps cannot find here. Their names are the same on every Debian
# architecture.
LIBRARY_PACKAGES = {
    **dict.fromkeys(["libc.so.6", "libdl.so.2", "libpthread.so.0", "libm.so.6", "librt.so.1",
                     "ld-linux-aarch64.so.1", "ld-linux-x86-64.so.2"], "libc6"),
    "libstdc++.so.6": "libstdc++6", "libgcc_s.so.1": "libgcc-s1", "libz.so.1": "zlib1g",
    "libasound.so.2": "libasound2", "libfreetype.so.6": "libfreetype6", "libharfbuzz.so.0": "libharfbuzz0b",
    "libfontconfig.so.1": "libfontconfig1", "libgif.so.7": "libgif7", "libjpeg.so.62": "libjpeg62-turbo",
    "liblcms2.so.2": "liblcms2-2", "libpng16.so.16": "libpng16-16", "libX11.so.6": "libx11-6",
    "libXext.so.6": "libxext6", "libXi.so.6": "libxi6", "libXrender.so.1": "libxrender1", "libXtst.so.6": "libxtst6",
}


def depends(root, name, arch):
    """The packages whose libraries the launcher and the runtime need. The runtime's
    own libraries are found in the package itself, so they are no dependency. libc6's
    version is the highest glibc version the files need: dpkg-shlibdeps would give
    the build machine's for some symbols (sysconf: 2.34 on Debian 12), which would
    keep the package off older systems that run the program. dpkg-shlibdeps reads
    only files whose libraries this system has: a headless one lacks those of
    java.desktop (libasound.so.2 of libjsound.so), which are named by LIBRARY_PACKAGES."""
    installed = os.path.join(root, "opt", name)
    files = linux.elf_files(installed)
    if arch != host_arch():
        return with_libc(", ".join(sorted(library_packages(files, installed))), elf.glibc_needed(files))
    present = system_libraries(LDCONFIG_TAGS.get(arch))
    inside = {os.path.basename(p) for p in files}
    absent = [p for p in files if present is not None and
              any(library not in inside and library not in present for library in needed(p))]
    work = os.path.dirname(os.path.dirname(root))
    os.makedirs(os.path.join(work, "debian"), exist_ok=True)
    with open(os.path.join(work, "debian", "control"), "w") as f:
        f.write(f"Source: {name}\n\nPackage: {name}\nArchitecture: any\n")
    private = sorted({os.path.dirname(p) for p in files if ".so" in os.path.basename(p)})
    command = ["dpkg-shlibdeps", "-O", "--ignore-missing-info", "-xlibc6-dev"]
    command += [f"-l{d}" for d in private]
    command += [f"-e{p}" for p in files if p not in absent]
    out = run(command, "could not find what the program's libraries need (dpkg-shlibdeps)", cwd=work)
    found = ""
    for line in out.splitlines():
        if line.startswith("shlibs:Depends="):
            found = line.split("=", 1)[1].strip()
    entries = [e.strip() for e in found.split(",") if e.strip()]
    named = {re.split(r"[\s(]", e)[0] for e in entries}
    entries += sorted(library_packages(absent, installed) - named)
    return with_libc(", ".join(entries), elf.glibc_needed(files))


def with_libc(depends, glibc):
    """Depends with libc6's version taken from `glibc` (none where it is None)."""
    entries = [e.strip() for e in depends.split(",") if e.strip()]
    libc = "libc6" + (f" (>= {glibc})" if glibc else "")
    replaced = [libc if re.fullmatch(r"libc6(\s*\(.*\))?", e) else e for e in entries]
    return ", ".join(replaced)


def host_arch():
    return run(["dpkg", "--print-architecture"], "could not tell this machine's Debian architecture").strip()


def needed(path):
    found = elf.read(path)
    return found.libraries if found else []


# How the dynamic loader's cache marks a library of the machine (the other ones it lists,
# i386's beside amd64's, say, are no use to the package's files).
LDCONFIG_TAGS = {"amd64": "x86-64", "arm64": "AArch64"}


def system_libraries(tag):
    """The names of the libraries in the dynamic loader's cache of the machine that `tag`
    marks (any, where None), or None where the cache cannot be read."""
    try:
        result = subprocess.run(["/sbin/ldconfig", "-p"], capture_output=True, text=True, stdin=subprocess.DEVNULL)
    except OSError:
        return None
    if result.returncode != 0:
        return None
    found = set()
    for line in result.stdout.splitlines()[1:]:
        entry = re.match(r"\s*(\S+) \(([^)]*)\)", line)
        if entry and (tag is None or tag in entry[2].split(",")):
            found.add(entry[1])
    return found


def library_packages(files, installed):
    """The packages of the libraries that `files` need from the system, as LIBRARY_PACKAGES
    names them: for another machine's files, which dpkg-shlibdeps cannot read, and for
    those whose libraries this system lacks."""
    inside = {os.path.basename(p) for p in linux.elf_files(installed)}
    packages = set()
    for path in files:
        for library in needed(path):
            if library in inside:
                continue
            if library not in LIBRARY_PACKAGES:
                note(f"{os.path.relpath(path, installed)} needs {library}, whose Debian package this bundle does not "
                     "know: the .deb does not depend on it")
                continue
            packages.add(LIBRARY_PACKAGES[library])
    return packages


def size_kib(root):
    total = 0
    for top, dirs, files in os.walk(root):
        for n in files + dirs:
            path = os.path.join(top, n)
            if not os.path.islink(path) and os.path.isfile(path):
                total += (os.path.getsize(path) + 1023) // 1024
            else:
                total += 1
    return total


def build(folder, options, into):
    name, version = options.package_name, options.app_version
    staged = linux.stage(folder, options)
    work = tempfile.mkdtemp(prefix="bundle-deb-")
    try:
        root = os.path.join(work, "debian", name)
        linux.hard_link_copy(staged, root)
        doc = os.path.join(root, "usr", "share", "doc", name)
        os.makedirs(doc)
        with open(os.path.join(doc, "copyright"), "w") as f:
            f.write(f"{name} {version}\nCopyright (C) {time.gmtime().tm_year} {options.vendor or name}\n"
                    f"It ships a Java runtime, whose licences are in /opt/{name}/jre/legal.\n")
        with gzip.GzipFile(os.path.join(doc, "changelog.gz"), "wb", 9, mtime=0) as f:
            f.write(f"{name} ({version}) unstable; urgency=medium\n\n  * Version {version}.\n\n"
                    f" -- {maintainer(options)}  {email.utils.formatdate()}\n".encode())
        enrolment = repository.apt_enrolment(options)
        overrides = os.path.join(root, "usr", "share", "lintian", "overrides")
        os.makedirs(overrides)
        with open(os.path.join(overrides, name), "w") as f:
            pointed = lintian_points_at_files()
            for tag, where, why in OVERRIDES + (ENROLMENT_OVERRIDES if enrolment else []):
                f.write(f"# {why}\n{name}: {tag}" + (f" {where}\n" if pointed else "\n"))
        for path, data in enrolment.items():
            target = os.path.join(root, *path.strip("/").split("/"))
            os.makedirs(os.path.dirname(target), mode=0o755, exist_ok=True)
            with open(target, "wb") as f:
                f.write(data)
        for top, dirs, files in os.walk(os.path.join(root, "etc")):
            os.chmod(top, 0o755)
            for n in files:
                os.chmod(os.path.join(top, n), 0o644)
        for top, dirs, files in os.walk(os.path.join(root, "usr")):
            os.chmod(top, 0o755)
            for n in files:
                if not os.path.islink(os.path.join(top, n)):
                    os.chmod(os.path.join(top, n), 0o644)
        control = [f"Package: {name}", f"Version: {version}", f"Architecture: {options.platform.DEB_ARCH}",
                   f"Maintainer: {maintainer(options)}", f"Installed-Size: {size_kib(root)}",
                   "Section: misc", "Priority: optional"]
        needs = depends(root, name, options.platform.DEB_ARCH)
        if needs:
            control.append(f"Depends: {needs}")
        if options.about_url:
            control.append(f"Homepage: {options.about_url}")
        control.append(f"Description: {linux.summary(options)}")
        control += [f" {line}" for line in linux.details(name)]
        os.makedirs(os.path.join(root, "DEBIAN"))
        with open(os.path.join(root, "DEBIAN", "md5sums"), "w") as f:  # for dpkg --verify
            for top, dirs, files in os.walk(root):
                dirs[:] = sorted(d for d in dirs if d != "DEBIAN")
                for n in sorted(files):
                    path = os.path.join(top, n)
                    if not os.path.islink(path):
                        with open(path, "rb") as data:
                            f.write(f"{hashlib.md5(data.read()).hexdigest()}  {os.path.relpath(path, root)}\n")
        with open(os.path.join(root, "DEBIAN", "control"), "w") as f:
            f.write("\n".join(control) + "\n")
        if enrolment:
            with open(os.path.join(root, "DEBIAN", "conffiles"), "w") as f:
                f.write("".join(f"{path}\n" for path in enrolment))
        # /opt is no entry of the package (without_opt): where an earlier package took it
        # away, the preinst makes it again for dpkg to unpack into.
        scripts = {"preinst": "#!/bin/sh\nset -e\n[ -d /opt ] || mkdir -m 755 /opt\n"}
        for part in (linux.alternative_scripts(options), service.deb_scripts(options) if options.service else {},
                     enrolment_scripts(enrolment)):
            for script, body in part.items():
                scripts[script] = scripts.get(script, "#!/bin/sh\nset -e\n") + body
        for script, text in scripts.items():
            with open(os.path.join(root, "DEBIAN", script), "w") as f:
                f.write(text)
            os.chmod(os.path.join(root, "DEBIAN", script), 0o755)
        package = os.path.join(into, f"{name}_{version}_{options.platform.DEB_ARCH}.deb")
        partial = os.path.join(work, os.path.basename(package))
        uncompressed = os.path.join(work, "uncompressed.deb")
        run(["dpkg-deb", "--root-owner-group", "-Znone", "--build", root, uncompressed], "could not make the .deb",
            env=linux.build_environment())
        without_opt(uncompressed, partial)
        lint(partial)
        return linux.place(partial, package)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def enrolment_scripts(enrolment):
    """The repository's key and source go when the package is removed (dpkg keeps
    conffiles until a purge, and apt would go on reading the repository). dpkg takes
    a conffile that is missing as the user's choice and never writes it again: so as
    the package is installed anew, before dpkg unpacks it, the preinst writes them
    where they are missing, as the package has them."""
    if not enrolment:
        return {}
    restore = "".join(f"\t[ -e '{path}' ] || {{ mkdir -p '{os.path.dirname(path)}' && "
                      f"printf '%s' '{base64.b64encode(data).decode()}' | base64 -d > '{path}'; }}\n"
                      for path, data in enrolment.items())
    files = " ".join(f"'{path}'" for path in enrolment)
    return {"preinst": f'if [ "$1" = install ] && [ -n "$2" ]; then\n{restore}fi\n',
            "postrm": f'if [ "$1" = remove ]; then\n\trm -f {files}\nfi\n'}


def lintian_points_at_files():
    """Whether lintian reads the file an override names in brackets, as Debian 12's 2.116 does;
    Debian 11's 2.104 finds no such override used, and takes one of the tag alone, for every file."""
    result = subprocess.run(["lintian", "--version"], capture_output=True, text=True, stdin=subprocess.DEVNULL)
    found = re.search(r"(\d+)\.(\d+)", result.stdout)
    return not found or (int(found[1]), int(found[2])) >= (2, 116)


def without_opt(deb, into):
    """The .deb `deb`, made with its members uncompressed, as `into` without the
    entry of /opt itself, and its members compressed by xz at its fastest level (a
    sixth larger than its default, in a third of the time). dpkg counts a package
    that ships a folder among its owners and removes the folder with the last of
    them: Debian 13 makes /opt in base-files' install script, not as a file of it,
    so purging the program would remove /opt. Without the entry dpkg leaves /opt
    as it is, there on every Debian; the preinst makes it where it was removed."""
    with open(deb, "rb") as f:
        if f.read(8) != b"!<arch>\n":
            fail(f"could not make the .deb: {deb} is no ar archive")
        members = []
        while header := f.read(60):
            size = int(header[48:58])
            members.append((header[:16].decode().strip().rstrip("/"), header[16:48], f.read(size)))
            f.read(size % 2)
    with open(into, "wb") as out:
        out.write(b"!<arch>\n")
        for member, fields, data in members:
            if member == "data.tar":
                data = _without_entry(data, "./opt")
            if member.endswith(".tar"):
                # On every core, as dpkg-deb compresses.
                member, data = member + ".xz", run_bytes(["xz", "-1", "-T0", "-c"], data)
            out.write(f"{member:<16}".encode() + fields + f"{len(data):<10}`\n".encode() + data)
            if len(data) % 2:
                out.write(b"\n")


def run_bytes(command, data):
    result = subprocess.run(command, input=data, capture_output=True)
    if result.returncode != 0:
        fail(f"could not make the .deb ({command[0]}: {result.stderr.decode(errors='replace').strip()})")
    return result.stdout


def _without_entry(tar, name):
    """The tar archive `tar` without the folder entry `name` (a header of its own,
    with no data), byte for byte otherwise."""
    with tarfile.open(fileobj=io.BytesIO(tar), mode="r:") as archive:
        for entry in archive:
            if entry.name == name and entry.isdir():
                return tar[:entry.offset] + tar[entry.offset_data:]
    return tar


def lint(package):
    """lintian's errors stop the bundle; its warnings are shown."""
    result = completed(["lintian", "--fail-on", "error", "--suppress-tags", "bad-distribution-in-changes-file",
                        package], text=True)
    # lintian's advice against running it as root is no finding of the package.
    said = [line for line in (result.stdout + result.stderr).splitlines() if line and "root privileges" not in line]
    # Its count of the overrides (N: 104 hints overridden ...) is shown only beside a finding.
    if any(not re.match(r"N: \d+ hints? overridden", line) for line in said):
        say("\n".join(said))
    if result.returncode != 0:
        sys.stdout.flush()
        fail(f"lintian finds errors in {os.path.basename(package)} (above)")
