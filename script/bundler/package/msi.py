"""An MSI of the folder, made by msitools' wixl: installed per machine into
Program Files\\<name> (Program Files (x86) for a 32-bit target on a 64-bit
Windows), with an uninstall entry, a Start-menu shortcut for a desktop program,
and codes that stay the same from build to build so that a newer version
replaces an older one and an older one is refused."""

import hashlib
import os
import re
import uuid
from xml.sax.saxutils import quoteattr

from .. import commands, exe, scratch, text
from ..messages import Failure, fail, wixl_variable
from ..tools import require, run

# The namespace of every code the bundle derives: the same program gets the same codes.
NAMESPACE = uuid.UUID("6f1d7a38-93c2-5e4b-9a57-0c3e8b2d41f6")


def tools(options):
    return [("wixl", "wixl")] + ([("msibuild", "msitools")] if options.service else [])


def check(options):
    # XML 1.0 has no control character but tab and line ends, which no field here takes either.
    for option, value in (("--name", options.name), ("--vendor", options.vendor),
                          ("--description", options.description), ("--about-url", options.about_url),
                          ("--menu-group", options.menu_group), ("--title", options.title),
                          *(("--file-association", a.description) for a in options.file_associations),
                          *(("--service-argument", a) for a in options.service_arguments)):
        text.check(option, value, "the MSI")
        if value is not None and "$(" in value:
            fail(wixl_variable(option, value))
    if options.desktop and options.title is not None and set(options.title) & set('\\/:*?"<>|'):
        # The Start-menu shortcut is a file named after it.
        fail(f"--title {options.title}: the Start-menu shortcut's file name cannot hold any of \\ / : * ? \" < > |")
    require("wixl", "wixl")
    if options.service:
        require("msibuild", "msitools")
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


TYPE_ICONS = "filetype-icons"  # the folder of the file types' own icons


def service_file(options):
    """The service launcher's name in the folder."""
    from ..folder import service_name

    return service_name(options)


def attribute(value):
    """A quoted attribute of the .wxs: XML's escapes, and one more $ in each run of
    them, as wixl's preprocessor makes a run of n+1 into n (measured with wixl 0.101;
    it reads $( as its variable however many come before)."""
    return quoteattr(re.sub(r"\$+", lambda m: m[0] + "$", value))


def formatted(value):
    """Text for a column of the MSI's Formatted type (a registry key, name or value, a
    shortcut's target, a service's names and description, a launch condition's
    message), where [...] names a property: each bracket as its escape."""
    return "".join({"[": "[\\[]", "]": "[\\]]"}.get(c, c) for c in value)


def command_line(arguments):
    """The arguments as CommandLineToArgvW splits them back."""
    quoted = []
    for argument in arguments:
        if argument and not any(c in argument for c in ' \t"'):
            quoted.append(argument)
            continue
        text, backslashes = '"', 0
        for c in argument:
            if c == "\\":
                backslashes += 1
                continue
            text += "\\" * (backslashes * 2 + 1 if c == '"' else backslashes) + c
            backslashes = 0
        quoted.append(text + "\\" * (backslashes * 2) + '"')
    return " ".join(quoted)


def wxs(folder, options, win64, icon, type_icons):
    name = options.package_name
    vendor = options.vendor or name
    code = upgrade_code(options)
    bits = ' Win64="yes"' if win64 else ""
    per_user = options.install_scope == "user"
    root = "HKCU" if per_user else "HKLM"
    components = []
    added = {commands.place(options, c): c for c in options.commands}
    menu = "MENUGROUP" if options.menu_group else "ProgramMenuFolder"
    out = ['<?xml version="1.0" encoding="utf-8"?>',
           '<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">',
           f'<Product Id="*" Name={attribute(options.shown_name)} Language="1033" Version="{version(options.app_version)}" '
           f'Manufacturer={attribute(vendor)} UpgradeCode="{code}" Codepage="65001">',
           # perUser: no ALLUSERS, and the summary's word count asks for no elevation.
           f'<Package InstallerVersion="500" Compressed="yes" InstallScope="{"perUser" if per_user else "perMachine"}" '
           f'Description={attribute(options.description or name)} Manufacturer={attribute(vendor)}/>',
           f'<MajorUpgrade DowngradeErrorMessage={attribute(formatted(f"A newer version of {name} is installed."))}/>',
           '<Media Id="1" Cabinet="program.cab" EmbedCab="yes"/>']
    if icon:
        # The uninstall entry's icon (a file of its own: an exe there would be stored a second time).
        out += [f'<Icon Id="program.ico" SourceFile={attribute(icon)}/>',
                '<Property Id="ARPPRODUCTICON" Value="program.ico"/>']
    if options.about_url:
        out.append(f'<Property Id="ARPURLINFOABOUT" Value={attribute(options.about_url)}/>')
    out.append('<Directory Id="TARGETDIR" Name="SourceDir">')
    if per_user:
        # The user's own programs folder, as Windows keeps it for per-user installs.
        out += ['<Directory Id="LocalAppDataFolder">', '<Directory Id="USERPROGRAMS" Name="Programs">',
                f'<Directory Id="INSTALLDIR" Name={attribute(name)}>']
    else:
        out += [f'<Directory Id="{"ProgramFiles64Folder" if win64 else "ProgramFilesFolder"}">',
                f'<Directory Id="INSTALLDIR" Name={attribute(name)}>']

    def shortcuts(ident_, label, target):
        where = [menu] + (["DesktopFolder"] if options.desktop_shortcut else [])
        return [f'<Shortcut Id="{ident_}{"d" if place == "DesktopFolder" else ""}" Directory="{place}" '
                f'Name={attribute(label)} Description={attribute(options.description or label)} '
                f'Target={attribute("[INSTALLDIR]" + formatted(target))} WorkingDirectory="INSTALLDIR"/>'
                for place in where]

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
                out.append(f'<Directory Id="{ident("d", inner)}" Name={attribute(entry)}>')
                directory(full, inner)
                out.append("</Directory>")
                continue
            component = ident("c", inner)
            components.append(component)
            # One file per component, keyed by its path: the same GUID in every build.
            out.append(f'<Component Id="{component}" Guid="{guid(code + inner)}"{bits}>'
                       f'<File Id="{ident("f", inner)}" Name={attribute(entry)} Source={attribute(inner)} '
                       'KeyPath="yes"/>')
            if inner == options.name and options.desktop:
                out.extend(shortcuts("startmenu", options.shown_name, options.name))
            elif inner in added and options.desktop:
                out.extend(shortcuts(ident("s", added[inner].name), added[inner].name, inner.replace("/", chr(92))))
            elif inner == service_file(options) and options.service:
                # Started at install and at boot, stopped at upgrade and uninstall, and gone with it.
                arguments = formatted(command_line(options.service_arguments))
                out.extend([f'<ServiceInstall Id="service" Name={attribute(formatted(name))} '
                        f'DisplayName={attribute(formatted(name))} '
                        f'Description={attribute(formatted(options.description or name))} Type="ownProcess" '
                        f'Start="auto" ErrorControl="normal" Arguments={attribute(arguments)}/>',
                        f'<ServiceControl Id="service" Name={attribute(formatted(name))} Start="install" Stop="both" '
                        'Remove="uninstall" Wait="yes"/>'])
            out.append("</Component>")

    directory(folder, "")
    if type_icons:
        # Each file type's own icon, in a folder of the MSI's beside the program's files.
        out.append(f'<Directory Id="TYPEICONS" Name="{TYPE_ICONS}">')
        for extension, source in sorted(type_icons.items()):
            component = ident("c", f"{TYPE_ICONS}/{extension}")
            components.append(component)
            out.append(f'<Component Id="{component}" Guid="{guid(code + TYPE_ICONS + extension)}"{bits}>'
                       f'<File Id="{ident("f", f"{TYPE_ICONS}/{extension}")}" Name={attribute(extension + ".ico")} '
                       f'Source={attribute(source)} KeyPath="yes"/></Component>')
        out.append("</Directory>")
    for association in options.file_associations:
        component = ident("c", "type:" + association.extension.lower())
        components.append(component)
        out.append(f'<Component Id="{component}" Guid="{guid(code + "type:" + association.extension.lower())}"{bits}>')
        # The first value (the extension's class) tells whether the component is installed.
        out += [registry(root, key, value_name, value, key_path=i == 0) for i, (key, value_name, value)
                in enumerate(file_type(association, options, icon, association.extension in type_icons))]
        out.append("</Component>")
    out.append("</Directory>")
    if per_user:
        # The user's programs folder goes too where this program was its last.
        component = ident("c", "user programs folder")
        components.append(component)
        out += [f'<Component Id="{component}" Guid="{guid(code + "user programs folder")}"{bits}>',
                '<RemoveFolder Id="userprograms" On="uninstall"/>',
                registry(root, formatted(f"Software\\{vendor}\\{name}"), "installed", "1", key_path=True),
                "</Component>", "</Directory>"]
    out.append("</Directory>")
    if options.service:
        # The service's working folder (the service launcher enters it), kept at uninstall
        # where the program left data in it.
        component = ident("c", "service data folder")
        components.append(component)
        out += ['<Directory Id="CommonAppDataFolder">', f'<Directory Id="SERVICEDATA" Name={quoteattr(name)}>',
                f'<Component Id="{component}" Guid="{guid(code + "service data folder")}"{bits}><CreateFolder/>'
                '</Component>', "</Directory>", "</Directory>"]
    if options.desktop:
        out.append('<Directory Id="ProgramMenuFolder">')
        if options.menu_group:
            component = ident("c", "menu group")
            components.append(component)
            out += [f'<Directory Id="MENUGROUP" Name={attribute(options.menu_group)}>',
                    f'<Component Id="{component}" Guid="{guid(code + "menu group")}"{bits}>',
                    '<RemoveFolder Id="menugroup" On="uninstall"/>',
                    registry(root, formatted(f"Software\\{vendor}\\{name}"), "menu group",
                             formatted(options.menu_group), key_path=True),
                    "</Component>", "</Directory>"]
        out.append("</Directory>")
    if options.desktop_shortcut:
        out.append('<Directory Id="DesktopFolder"/>')
    out += ["</Directory>", '<Feature Id="Program" Level="1">']
    out += [f'<ComponentRef Id="{c}"/>' for c in components]
    out += ["</Feature>", "</Product>", "</Wix>", ""]
    return "\n".join(out)


def file_type(association, options, icon, type_icon=False):
    """The registry values that make Explorer open *.<extension> with the program:
    each extension names the type's class, whose open command hands the program the
    file. (wixl leaves ProgId elements out of the MSI without a word, so they are plain
    values, which the installer removes at uninstall as it made them.)"""
    classes = "Software\\Classes\\"
    program_class = formatted(f"{options.package_name}.{association.extension}")
    exe = f"[INSTALLDIR]{formatted(options.name)}"
    values = []
    for extension in association.extensions:
        values += [(classes + "." + extension, None, program_class),
                   (classes + "." + extension, "Content Type", association.mime)]
    values += [(classes + program_class, None, formatted(association.description)),
               (classes + program_class + "\\shell\\open\\command", None, f'"{exe}" "%1"')]
    if type_icon:
        values.append((classes + program_class + "\\DefaultIcon", None,
                       f"[INSTALLDIR]{TYPE_ICONS}\\{association.extension}.ico,0"))
    elif icon:
        values.append((classes + program_class + "\\DefaultIcon", None, f"{exe},0"))
    return values


def registry(root, key, name, value, key_path):
    """A registry value; its key, name and value are formatted text, as the caller wrote them."""
    named = f" Name={attribute(name)}" if name else ""
    return (f'<RegistryValue Root="{root}" Key={attribute(key)}{named} Type="string" Value={attribute(value)}'
            f'{" KeyPath=" + attribute("yes") if key_path else ""}/>')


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


# The service's recovery, as the Linux unit's Restart=on-failure: the service manager
# starts it again 5 s after each of its first two failures in a day. A failure is a
# crash, and (the flag of non-crash failures) a stop that the launcher reports with
# the program's non-zero status. wixl writes neither table, nor the action that reads
# them; msibuild adds them (rows of tab-separated columns, their types, the key).
RECOVERY = {
    "MsiServiceConfig": [
        ("MsiServiceConfig", "Name", "Event", "ConfigType", "Argument", "Component_"),
        ("s72", "s255", "i2", "i4", "S0", "s72"),
        ("MsiServiceConfig", "MsiServiceConfig"),
        # Event 1: at install; ConfigType 4: SERVICE_CONFIG_FAILURE_ACTIONS_FLAG.
        ("recovery", "{name}", "1", "4", "1", "{component}")],
    "MsiServiceConfigFailureActions": [
        ("MsiServiceConfigFailureActions", "Name", "Event", "ResetPeriod", "RebootMessage", "Command", "Actions",
         "DelayActions", "Component_"),
        ("s72", "s255", "i2", "I4", "L255", "L255", "S0", "S0", "s72"),
        ("MsiServiceConfigFailureActions", "MsiServiceConfigFailureActions"),
        # Actions 1: restart (twice, then 0: none), after DelayActions milliseconds.
        ("recovery", "{name}", "1", "86400", "", "", "1[~]1[~]0", "5000[~]5000[~]0", "{component}")],
}
# MsiConfigureServices runs after InstallServices (5800), as Windows Installer orders it;
# only Windows Installer 5 (Windows 7, VersionNT 601) has it.
CONFIGURE_SERVICES = ("INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) "
                      "VALUES ('MsiConfigureServices', 'VersionNT >= 601', 5850)")


def add_recovery(msi, name, component, work):
    """The service's recovery rows, for the service `name` installed by `component`."""
    for table, (columns, types, key, row) in RECOVERY.items():
        idt = os.path.join(work, table + ".idt")
        values = [v.format(name=name, component=component) for v in row]
        with open(idt, "w", encoding="utf-8", newline="\r\n") as f:
            f.write("\n".join("\t".join(line) for line in (columns, types, key, values)) + "\n")
        run(["msibuild", msi, "-i", idt], f"msibuild could not add the service's {table} table")
    run(["msibuild", msi, "-q", CONFIGURE_SERVICES], "msibuild could not add the service's MsiConfigureServices")


def build(folder, options, into):
    folder, into = os.path.abspath(folder), os.path.abspath(into)  # wixl runs in the folder
    arch = options.platform.MSI_ARCH
    target = os.path.join(into, f"{options.package_name}-{options.app_version}.msi")
    if os.path.lexists(target):
        fail(f"{target} exists; remove it or choose another version")
    scratch.clear_abandoned(into, f".{os.path.basename(target)}-")  # a killed run's
    work = scratch.beside(into, f".{os.path.basename(target)}-")
    try:
        icon = None
        if options.icon is not None:
            # wixl finds sources only by paths relative to where it runs.
            icon = os.path.relpath(exe.write_ico(options.icon, os.path.join(work, "program.ico")), folder)
        type_icons = {}
        for association in options.file_associations:
            if association.icon is not None:
                if any(e.lower() == TYPE_ICONS for e in os.listdir(folder)):
                    fail(f"the folder has a {TYPE_ICONS}, where the MSI puts the file types' icons; rename it")
                written = exe.write_ico(association.icon, os.path.join(work, association.extension + ".ico"))
                type_icons[association.extension] = os.path.relpath(written, folder)
        source = os.path.join(work, "program.wxs")
        with open(source, "w", encoding="utf-8") as f:
            f.write(wxs(folder, options, arch == "x64", icon, type_icons))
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
        if options.service:
            add_recovery(made, formatted(options.package_name), ident("c", service_file(options)), work)
        if options.sign_cert is not None:
            exe.sign(options, made, "the MSI")
        os.rename(made, target)
    finally:
        scratch.discard(work)
    return target
