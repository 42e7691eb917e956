"""The Windows launcher as shipped: the program's icon and version information
written into the built image beside its manifest, then signed."""

import os
import re
import shutil
import ssl
import struct

from . import pe_resources, text
from .messages import fail
from .tools import require, run

PNG = b"\x89PNG\r\n\x1a\n"
ICO = b"\0\0\1\0"
IDENTITY = ("icon", "vendor", "description", "app_version")


def wants_resources(options):
    return any(name in options.given for name in IDENTITY)


def tools(options):
    return [("osslsigncode", "osslsigncode")] if options.sign_cert is not None else []


def check(options):
    """What can be known before the folder is made: the icon is an image, the
    tools are there, the certificate belongs to the key."""
    if options.icon is not None:
        check_icon(options.icon, "--icon")
    for association in options.file_associations:
        if association.icon is not None:
            check_icon(association.icon, "--file-association-icon")
    if wants_resources(options):
        version_numbers(options.app_version)
        # UTF-16 strings that end at a NUL, shown on one line by Explorer.
        for option, value in (("--vendor", options.vendor), ("--description", options.description),
                              ("--name", options.name)):
            text.check(option, value, "the launcher's version information")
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


def check_icon(path, option):
    """An icon given is a PNG, which the bundle wraps in an .ico, or an .ico."""
    try:
        with open(path, "rb") as f:
            head = f.read(8)
    except OSError as e:
        fail(f"{option} {path}: {e.strerror}")
    if not (head == PNG or head[:4] == ICO):
        fail(f"{option} {path} is neither a PNG nor a Windows icon (.ico)")
    if head == PNG:
        png_size(path, option)
    else:
        read_ico(path, option)


def version_numbers(version):
    """The four numbers of a VERSIONINFO from a version such as 1.2.3 (each at most 65535)."""
    match = re.fullmatch(r"(\d+)(?:\.(\d+))?(?:\.(\d+))?(?:\.(\d+))?", version)
    numbers = [int(n) for n in match.groups(default="0")] if match else None
    if numbers is None or any(n > 65535 for n in numbers):
        fail(f"--app-version {version}: a Windows version is one to four numbers of at most 65535, as 1.2.3")
    return numbers


def version_text(value):
    """A version string as given, its runs of white space made one space each."""
    return " ".join(value.split())


def read_ico(path, option="--icon"):
    """An .ico's bytes, once they are known to be one."""
    with open(path, "rb") as f:
        ico = f.read()
    try:
        pe_resources.icon_group(ico)
    except ValueError as e:
        fail(f"{option} {path}: {e}")
    return ico


def png_size(path, option="--icon"):
    """The width and height of a PNG, from its IHDR; a PNG whose chunks stop
    before its IEND is refused, as Windows would show no icon."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24 or data[12:16] != b"IHDR":
        fail(f"{option} {path}: a PNG without its header (IHDR)")
    at = 8
    while True:
        if at + 12 > len(data):
            fail(f"{option} {path}: a PNG cut short")
        length, kind = struct.unpack_from(">I4s", data, at)
        at += 12 + length
        if at > len(data):
            fail(f"{option} {path}: a PNG cut short")
        if kind == b"IEND":
            return struct.unpack_from(">II", data, 16)


def ico_of_png(png, width, height):
    """An .ico that holds the PNG as it is, as Windows Vista and later read one: an
    ICONDIR of one image and its ICONDIRENTRY (a side of 256 or more written as 0)."""
    entry = struct.pack("<BBBBHHII", width if width < 256 else 0, height if height < 256 else 0,
                        0, 0, 1, 32, len(png), 6 + 16)
    return struct.pack("<HHH", 0, 1, 1) + entry + png


def write_ico(given, icon, option="--icon"):
    """The --icon as a Windows icon file."""
    with open(given, "rb") as f:
        data = f.read()
    if data[:8] == PNG:
        with open(icon, "wb") as f:
            f.write(ico_of_png(data, *png_size(given, option)))
    else:
        shutil.copyfile(given, icon)
    return icon


def with_resources(options, work, launcher, name=None):
    """A copy of the launcher with the program's icon and version information, named
    `name` (the main command's by default) in its file names."""
    name = name or options.name
    folder = os.path.join(work, "resources")
    os.makedirs(folder)
    ico = None
    if options.icon is not None:
        ico = read_ico(write_ico(options.icon, os.path.join(folder, "program.ico")))
    strings = {"CompanyName": options.vendor, "FileDescription": options.description or options.package_name,
               "FileVersion": options.app_version, "ProductName": options.package_name,
               "ProductVersion": options.app_version, "OriginalFilename": name,
               "InternalName": os.path.splitext(name)[0]}
    added = pe_resources.program_resources(ico, version_numbers(options.app_version),
                                           {key: version_text(value) for key, value in strings.items() if value})
    with open(launcher, "rb") as f:
        image = f.read()
    try:
        image = pe_resources.with_resources(image, added)
    except ValueError as e:
        fail(f"cannot add the icon and version information to the launcher {launcher}: {e}")
    written = os.path.join(folder, name)
    with open(written, "wb") as f:
        f.write(image)
    return written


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


def prepare(options, work, launcher, name=None):
    """The launcher to ship as `name` (the main command's by default): with the
    program's resources where asked, signed where asked."""
    name = name or options.name
    if wants_resources(options):
        launcher = with_resources(options, work, launcher, name)
    if options.sign_cert is not None:
        copy = os.path.join(work, "signed", name)
        os.makedirs(os.path.dirname(copy), exist_ok=True)
        shutil.copyfile(launcher, copy)
        sign(options, copy, "the launcher")
        launcher = copy
    return launcher
