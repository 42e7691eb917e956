"""The Windows launcher as shipped: the program's icon and version information
linked in beside the manifest, then signed.

No Debian tool edits the resources of a built image, so the launcher is built
again from this checkout with a generated .rc (mingw's windres), for the
machine of the launcher chosen."""

import fcntl
import os
import re
import shutil
import ssl

from .launcher import ROOT
from .messages import fail
from .runtime import pe_image
from .tools import require, run

ARCHES = {0x14C: "i686", 0x8664: "x86_64"}
PNG = b"\x89PNG\r\n\x1a\n"
ICO = b"\0\0\1\0"
CONSOLE = 3  # the PE subsystem of a console program
IDENTITY = ("icon", "vendor", "description", "app_version")


def wants_resources(options):
    return any(name in options.given for name in IDENTITY)


def check(options):
    """What can be known before the folder is made: the icon is an image, the
    tools are there, the certificate belongs to the key."""
    if options.icon is not None:
        try:
            with open(options.icon, "rb") as f:
                head = f.read(8)
        except OSError as e:
            fail(f"--icon {options.icon}: {e.strerror}")
        if not (head == PNG or head[:4] == ICO):
            fail(f"--icon {options.icon} is neither a PNG nor a Windows icon (.ico)")
        if head == PNG:
            require("icotool", "icoutils")
    if wants_resources(options):
        if not os.path.isfile(os.path.join(ROOT, "CMakeLists.txt")):
            fail(f"--{', --'.join(n.replace('_', '-') for n in IDENTITY if n in options.given)} for a Windows "
                 "target: the launcher is built again with them from the source checkout, which this released "
                 "copy of the tool does not have")
        require("cmake", "cmake")
        require("ninja", "ninja-build")
        version_numbers(options.app_version)
    if (options.sign_cert is None) != (options.sign_key is None):
        fail("signing needs both --sign-cert and --sign-key")
    if options.timestamp_url is not None and options.sign_cert is None:
        fail("--timestamp-url is for signing: give --sign-cert and --sign-key too")
    if options.sign_cert is not None:
        require("osslsigncode", "osslsigncode")
        for what, path in (("--sign-cert", options.sign_cert), ("--sign-key", options.sign_key)):
            if not os.path.isfile(path):
                fail(f"{what} {path}: no such file")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        try:
            # An empty passphrase: an encrypted key fails here rather than prompting.
            context.load_cert_chain(options.sign_cert, options.sign_key, password="")
        except ssl.SSLError as e:
            reason = "the key does not belong to the certificate" if "KEY_VALUES_MISMATCH" in str(e) else \
                "they are not a PEM certificate and its unencrypted PEM key"
            fail(f"cannot sign with --sign-cert {options.sign_cert} and --sign-key {options.sign_key}: {reason}")


def version_numbers(version):
    """The four numbers of a VERSIONINFO from a version such as 1.2.3 (each at most 65535)."""
    match = re.fullmatch(r"(\d+)(?:\.(\d+))?(?:\.(\d+))?(?:\.(\d+))?", version)
    numbers = [int(n) for n in match.groups(default="0")] if match else None
    if numbers is None or any(n > 65535 for n in numbers):
        fail(f"--app-version {version}: a Windows version is one to four numbers of at most 65535, as 1.2.3")
    return numbers


def rc_text(text):
    """A string as the resource compiler reads it between quotes."""
    text = " ".join(text.split())
    return text.replace("\\", "\\\\").replace('"', '""')


def write_ico(given, icon):
    """The --icon as a Windows icon file."""
    with open(given, "rb") as f:
        is_png = f.read(8) == PNG
    if is_png:
        # -b 32: true colour with alpha; else icotool makes a 1-bit palette.
        run(["icotool", "-c", "-b", "32", "-o", icon, given], f"--icon {given}: icotool failed")
    else:
        shutil.copyfile(given, icon)
    return icon


def write_rc(options, folder):
    numbers = ",".join(str(n) for n in version_numbers(options.app_version))
    strings = {"CompanyName": options.vendor, "FileDescription": options.description or options.package_name,
               "FileVersion": options.app_version, "ProductName": options.package_name,
               "ProductVersion": options.app_version, "OriginalFilename": options.name}
    lines = ["// Written by script/bundle: the program's icon and version information.",
             # Else windres reads the text in the ANSI code page and garbles UTF-8.
             "#pragma code_page(65001)"]
    if options.icon is not None:
        icon = write_ico(options.icon, os.path.join(folder, "program.ico"))
        lines.append(f'1 ICON "{rc_text(icon)}"')
    lines += ["1 VERSIONINFO", f"FILEVERSION {numbers}", f"PRODUCTVERSION {numbers}",
              "FILEOS 0x40004", "FILETYPE 0x1", "BEGIN", '  BLOCK "StringFileInfo"', "  BEGIN",
              '    BLOCK "040904b0"', "    BEGIN"]
    lines += [f'      VALUE "{key}", "{rc_text(value)}"' for key, value in strings.items() if value]
    lines += ["    END", "  END", '  BLOCK "VarFileInfo"', "  BEGIN", '    VALUE "Translation", 0x409, 1200',
              "  END", "END", ""]
    rc = os.path.join(folder, "program.rc")
    with open(rc, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))
    return rc


def relink(options, jdk, work, launcher):
    image = pe_image(launcher)
    if image is None or image[0] not in ARCHES:
        fail(f"the launcher {launcher} is not a Windows image for 32-bit x86 or x86-64; "
             "its icon and version information cannot be added")
    arch = ARCHES[image[0]]
    require(f"{arch}-w64-mingw32-windres", f"binutils-mingw-w64-{arch.replace('_', '-')}")
    target = "launcher-windows-console" if image[2] == CONSOLE else "launcher-windows"
    # One build folder per machine, kept: configured once (seconds), then only the
    # resources are compiled again and the launcher relinked. Bundles take turns.
    build = os.path.join(ROOT, "build", f"bundle-{arch}")
    os.makedirs(build, exist_ok=True)
    with open(build + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        rc = write_rc(options, build)
        run(["cmake", "-S", ROOT, "-B", build, "-G", "Ninja",
             f"--toolchain={os.path.join(ROOT, 'cmake', 'toolchain-mingw.cmake')}", f"-DMINGW_ARCH={arch}",
             "-DCMAKE_BUILD_TYPE=Release", "-DLAUNCHER_TESTS=OFF", f"-DJDK_HOME={jdk}", f"-DLAUNCHER_EXTRA_RC={rc}"],
            "could not configure the launcher's build with the program's icon and version")
        run(["cmake", "--build", build, "--target", target],
            "could not build the launcher with the program's icon and version")
        relinked = os.path.join(work, "resources", options.name)
        os.makedirs(os.path.dirname(relinked))
        shutil.copyfile(os.path.join(build, target + ".exe"), relinked)
    return relinked


def sign(options, path, what):
    """Signs an exe or an MSI in place (Authenticode, SHA-256)."""
    signed = path + ".signed"
    command = ["osslsigncode", "sign", "-certs", options.sign_cert, "-key", options.sign_key, "-h", "sha256",
               "-n", options.package_name]
    if options.timestamp_url:
        command += ["-ts", options.timestamp_url]
    try:
        run(command + ["-in", path, "-out", signed], f"could not sign {what}")
        os.replace(signed, path)
    finally:
        if os.path.lexists(signed):
            os.remove(signed)


def prepare(options, jdk, work, launcher):
    """The launcher to ship: with the program's resources where asked, signed where asked."""
    if wants_resources(options):
        launcher = relink(options, jdk, work, launcher)
    if options.sign_cert is not None:
        copy = os.path.join(work, "signed", options.name)
        os.makedirs(os.path.dirname(copy), exist_ok=True)
        shutil.copyfile(launcher, copy)
        sign(options, copy, "the launcher")
        launcher = copy
    return launcher
