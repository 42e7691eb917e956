"""An MSI of the folder, made by msitools' wixl: installed per machine into
Program Files\\<name> (Program Files (x86) for a 32-bit target on a 64-bit
Windows), with an uninstall entry, a Start-menu shortcut for a desktop program,
and codes that stay the same from build to build so that a newer version
replaces an older one and an older one is refused."""

import hashlib
import os
import re
import shutil
import tempfile
import uuid
from xml.sax.saxutils import quoteattr

from .. import exe
from ..messages import Failure, fail
from ..tools import require, run

# The namespace of every code the bundle derives: the same program gets the same codes.
NAMESPACE = uuid.UUID("6f1d7a38-93c2-5e4b-9a57-0c3e8b2d41f6")


def check(options):
    require("wixl", "wixl")
    version(options.app_version)


def version(text):
    """An MSI's ProductVersion: major.minor.build, at most 255.255.65535; Windows
    Installer compares only these three."""
    match = re.fullmatch(r"(\d+)\.(\d+)(?:\.(\d+))?", text)
    numbers = [int(n) for n in match.groups(default="0")] if match else None
    if numbers is None or numbers[0] > 255 or numbers[1] > 255 or numbers[2] > 65535:
        fail(f"--app-version {text}: an MSI's version is major.minor.build, at most 255.255.65535")
    return ".".join(str(n) for n in numbers)


def upgrade_code(options):
    return guid(f"upgrade\n{options.vendor or ''}\n{options.package_name}")


def guid(name):
    return str(uuid.uuid5(NAMESPACE, name)).upper()


def ident(kind, relative):
    """A table key for a path: short, valid, the same in every build."""
    return kind + hashlib.sha1(relative.encode("utf-8")).hexdigest()[:32]


def wxs(folder, options, win64, icon):
    name = options.package_name
    vendor = options.vendor or name
    code = upgrade_code(options)
    bits = ' Win64="yes"' if win64 else ""
    components = []
    out = ['<?xml version="1.0" encoding="utf-8"?>',
           '<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">',
           f'<Product Id="*" Name={quoteattr(name)} Language="1033" Version="{version(options.app_version)}" '
           f'Manufacturer={quoteattr(vendor)} UpgradeCode="{code}" Codepage="65001">',
           f'<Package InstallerVersion="500" Compressed="yes" InstallScope="perMachine" '
           f'Description={quoteattr(options.description or name)} Manufacturer={quoteattr(vendor)}/>',
           f'<MajorUpgrade DowngradeErrorMessage={quoteattr(f"A newer version of {name} is installed.")}/>',
           '<Media Id="1" Cabinet="program.cab" EmbedCab="yes"/>']
    if icon:
        # The uninstall entry's icon (a file of its own: an exe there would be stored a second time).
        out += [f'<Icon Id="program.ico" SourceFile={quoteattr(icon)}/>',
                '<Property Id="ARPPRODUCTICON" Value="program.ico"/>']
    out.append('<Directory Id="TARGETDIR" Name="SourceDir">')
    out += [f'<Directory Id="{"ProgramFiles64Folder" if win64 else "ProgramFilesFolder"}">',
            f'<Directory Id="INSTALLDIR" Name={quoteattr(name)}>']

    def directory(path, relative):
        entries = sorted(os.listdir(path))
        if not entries:
            # An empty folder of the program is made too, and removed at uninstall.
            component = ident("c", relative + "/")
            components.append(component)
            out.append(f'<Component Id="{component}" Guid="{guid(code + relative + "/")}"{bits}><CreateFolder/>'
                       '</Component>')
        for entry in entries:
            full = os.path.join(path, entry)
            inner = f"{relative}/{entry}" if relative else entry
            if os.path.isdir(full) and not os.path.islink(full):
                out.append(f'<Directory Id="{ident("d", inner)}" Name={quoteattr(entry)}>')
                directory(full, inner)
                out.append("</Directory>")
                continue
            component = ident("c", inner)
            components.append(component)
            # One file per component, keyed by its path: the same GUID in every build.
            out.append(f'<Component Id="{component}" Guid="{guid(code + inner)}"{bits}>'
                       f'<File Id="{ident("f", inner)}" Name={quoteattr(entry)} Source={quoteattr(inner)} '
                       'KeyPath="yes"/>')
            if inner == options.name and options.desktop:
                out.append(f'<Shortcut Id="startmenu" Directory="ProgramMenuFolder" Name={quoteattr(name)} '
                           f'Description={quoteattr(options.description or name)} '
                           f'Target={quoteattr("[INSTALLDIR]" + options.name)} WorkingDirectory="INSTALLDIR"/>')
            out.append("</Component>")

    directory(folder, "")
    for association in options.file_associations:
        component = ident("c", "type:" + association.extension.lower())
        components.append(component)
        out.append(f'<Component Id="{component}" Guid="{guid(code + "type:" + association.extension.lower())}"{bits}>')
        # The first value (the extension's class) tells whether the component is installed.
        out += [registry(key, value_name, value, key_path=i == 0)
                for i, (key, value_name, value) in enumerate(file_type(association, options, icon))]
        out.append("</Component>")
    out += ["</Directory>", "</Directory>"]
    if options.desktop:
        out.append('<Directory Id="ProgramMenuFolder"/>')
    out += ["</Directory>", '<Feature Id="Program" Level="1">']
    out += [f'<ComponentRef Id="{c}"/>' for c in components]
    out += ["</Feature>", "</Product>", "</Wix>", ""]
    return "\n".join(out)


def file_type(association, options, icon):
    """The registry values that make Explorer open *.<extension> with the program:
    the extension names a class, whose open command hands the program the file.
    (wixl leaves ProgId elements out of the MSI without a word, so they are plain
    values, which the installer removes at uninstall as it made them.)"""
    classes = "Software\\Classes\\"
    program_class = f"{options.package_name}.{association.extension}"
    exe = f"[INSTALLDIR]{options.name}"
    values = [(classes + "." + association.extension, None, program_class),
              (classes + "." + association.extension, "Content Type", association.mime),
              (classes + program_class, None, association.description),
              (classes + program_class + "\\shell\\open\\command", None, f'"{exe}" "%1"')]
    if icon:
        values.append((classes + program_class + "\\DefaultIcon", None, f"{exe},0"))
    return values


def registry(key, name, value, key_path):
    named = f" Name={quoteattr(name)}" if name else ""
    return (f'<RegistryValue Root="HKLM" Key={quoteattr(key)}{named} Type="string" Value={quoteattr(value)}'
            f'{" KeyPath=" + quoteattr("yes") if key_path else ""}/>')


def paths(folder):
    for path, dirs, files in os.walk(folder):
        for name in dirs + files:
            yield os.path.relpath(os.path.join(path, name), folder)


def cp1252(name):
    try:
        name.encode("cp1252")
        return True
    except UnicodeEncodeError:
        return False


def build(folder, options, into):
    folder, into = os.path.abspath(folder), os.path.abspath(into)  # wixl runs in the folder
    arch = options.platform.MSI_ARCH
    target = os.path.join(into, f"{options.package_name}-{options.app_version}.msi")
    if os.path.lexists(target):
        fail(f"{target} exists; remove it or choose another version")
    work = tempfile.mkdtemp(prefix=f".{os.path.basename(target)}-", dir=into)
    try:
        icon = None
        if options.icon is not None:
            # wixl finds sources only by paths relative to where it runs.
            icon = os.path.relpath(exe.write_ico(options.icon, os.path.join(work, "program.ico")), folder)
        source = os.path.join(work, "program.wxs")
        with open(source, "w", encoding="utf-8") as f:
            f.write(wxs(folder, options, arch == "x64", icon))
        made = os.path.join(work, "program.msi")
        try:
            run(["wixl", "--arch", arch, "-o", made, source], "wixl could not make the MSI",
                cwd=folder)
        except Failure:
            # wixl 0.101 crashes making the short (8.3) name of some names with characters
            # outside Windows-1252 (measured: "aaaaaaaaaЖ.txt", "a b中.txt"; not "中.txt").
            odd = sorted(p for p in paths(folder) if not cp1252(os.path.basename(p)))
            if odd:
                fail(f"wixl could not make the MSI: it fails on long names with characters outside "
                     f"Windows-1252, such as {odd[0]}; rename them")
            raise
        if options.sign_cert is not None:
            exe.sign(options, made, "the MSI")
        os.rename(made, target)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return target
