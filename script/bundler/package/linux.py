"""What the Linux packages share: the folder at /opt/<name>, a link to its
launcher in /usr/bin, the desktop entry and icon, and a start-up archive made
where the folder will be installed."""

import atexit
import json
import os
import pwd
import re
import shutil
import struct
import subprocess
import tempfile
import textwrap

from . import integration, service, written
from .. import commands, modes, text, training, x11
from ..messages import fail, note
from ..tools import java_feature, require

# Sizes the hicolor icon theme has a folder for.
ICON_SIZES = (16, 22, 24, 32, 36, 48, 64, 72, 96, 128, 192, 256, 512)


# What checks the menu entries.
ENTRY_CHECK = ("desktop-file-validate", "desktop-file-utils")


def tools(options):
    """The programs a Linux package needs besides its format's own."""
    return [ENTRY_CHECK] if options.desktop else []


def check(options, tools):
    """Fails early, before the folder is made: a tool that is missing, an icon that is
    no PNG, a summary or menu entry that the package's checks would refuse."""
    for program, debian_package in tools:
        require(program, debian_package)
    check_distribution_name(options)
    beside_system(options)
    if options.icon:
        icon_size(options.icon)
    text.check("--description", options.description, "the package's summary")
    text.check("--vendor", options.vendor, "the package's fields")
    text.check("--about-url", options.about_url, "the package's fields")
    if options.desktop:
        text.check("--window-class", options.window_class, "the menu entry")
    for association in options.file_associations:
        text.check("--file-association", association.description, "the file types' description")
    if options.service:
        service.check(options)
    if options.desktop:
        with tempfile.TemporaryDirectory(prefix="bundle-entry-") as scratch:
            validate_entry(desktop_entry(options, "app.Main"), os.path.join(scratch, f"{options.package_name}.desktop"))


def distribution_package(name, vendor=None):
    """How this machine's distribution has a package `name` that is not this program's
    (installed, or known to apt), or None. A package that apt knows from a repository
    where its maintainer is `vendor` (--vendor as the vendor gives it) is the vendor's
    own: a build machine may have the program's own release folder enrolled."""
    if shutil.which("dpkg-query"):
        found = subprocess.run(["dpkg-query", "-W", "-f", "${db:Status-Status} ${Version}", name],
                               capture_output=True, text=True)
        status, _, version = found.stdout.partition(" ")
        if found.returncode == 0 and status == "installed":
            files = subprocess.run(["dpkg-query", "-L", name], capture_output=True, text=True).stdout.split("\n")
            # An earlier version of this program, installed by hand, is no other package.
            return None if f"/opt/{name}" in files else f"installed here (version {version})"
    if shutil.which("apt-cache"):
        found = subprocess.run(["apt-cache", "show", "--no-all-versions", name], capture_output=True, text=True)
        version = re.search(r"^Version: (\S+)$", found.stdout, re.M)
        # Filename: a version of a repository's, not only dpkg's record of one installed once.
        maintainer = re.search(r"^Maintainer: (.*)$", found.stdout, re.M)
        if vendor and maintainer and maintainer.group(1).strip() == vendor.strip():
            return None
        if found.returncode == 0 and version and re.search(r"^Filename: ", found.stdout, re.M):
            return f"known to apt (version {version.group(1)})"
    return None


def check_distribution_name(options):
    """A package named as one of the distribution's would take its place: apt would
    offer to "downgrade" one to the other, and either install removes the other."""
    name = options.package_name
    found = distribution_package(name, options.vendor)
    if found:
        fail(f"{options.package_name_option} {name}: that is the name of a package of this system's distribution, "
             f"{found}; give the package a name of its own with --package-name (the command stays {options.command_name})")


def check_summary(options):
    """What lintian refuses in the one-line summary that --description gives."""
    text = options.description
    if text is None:
        return
    name = options.package_name
    words = re.sub(r"[-_/\\\s]+", " ", text.strip().lower())
    if not text.strip():
        problem = "it is empty"
    elif not re.search(r"\s", text.strip()):
        problem = "one word is too short (lintian's description-too-short); say what the program does"
    elif re.match(rf"{re.escape(name)}\b", text.strip(), re.IGNORECASE):
        problem = (f"it starts with the package name {name} (lintian's description-starts-with-package-name); "
                   "say what the program does")
    elif words == re.sub(r"[-_]", " ", name.lower()):
        problem = "it is the package name (lintian's description-is-pkg-name); say what the program does"
    else:
        return
    fail(f"--description {text!r}: {problem}")


# Where a machine keeps its alternatives groups (Debian's, and Fedora's /etc).
ALTERNATIVES = ("/var/lib/dpkg/alternatives", "/etc/alternatives")


def command_links(options):
    """(name, program): the commands the packages put in /usr/bin, the program's and
    each added command's, and what each runs."""
    name = options.package_name
    return [(options.command_name, f"/opt/{name}/{options.name}")] + [(c.name, f"/opt/{name}/{commands.place(options, c)}")
                                                      for c in options.commands]


def system_command(name, package):
    """What makes `name` a command of this machine already: '/usr/bin/NAME', or its
    alternatives group; None where it is none, or where it is this package's own,
    installed before."""
    groups = [os.path.join(folder, name) for folder in ALTERNATIVES if os.path.lexists(os.path.join(folder, name))]
    path = f"/usr/bin/{name}"
    if not groups:
        if not os.path.lexists(path) or os.path.realpath(path).startswith(f"/opt/{package}/"):
            return None
        return path
    return f"{path}, the alternatives group {name}"


def beside_system(options):
    """The commands (name, program) whose names are commands of this machine already:
    the packages install them through update-alternatives, so that the system's
    program stays and comes back when this package goes. Said once, in a note."""
    if options.system_commands is None:
        found = [(name, program, system_command(name, options.package_name))
                 for name, program in command_links(options)]
        options.system_commands = [(name, program) for name, program, what in found if what]
        if options.system_commands:
            names = [name for name, _ in options.system_commands]
            note(f"{'; '.join(what for _, _, what in found if what)}: a command of this machine already; the "
                 "packages install theirs through update-alternatives, chosen over the system's while installed "
                 f"(update-alternatives --config {names[0] if len(names) == 1 else 'NAME'} chooses), and removing "
                 "them gives the system's back; where the system's alternatives bring further links (as "
                 "Debian's mvn brings mvnDebug), the system's stays chosen, and so do its links")
    return options.system_commands


# Installs a command as one alternative of its group, chosen over those there (a
# priority above theirs), unless the group's link is no link of its own (a file,
# another group's) and update-alternatives refuses: then it says where the program is.
# A group whose alternatives bring further links (Debian's mvn: mvnDebug, its manual
# page) would lose them while the program, which has none, is chosen: there it comes
# below the chosen one, which stays chosen, and says how to choose it.
# Debian's update-alternatives answers --query; Fedora's, --display ("... priority N", " slave NAME: PATH").
ALTERNATIVE_INSTALL = r"""install_alternative() {
	group=$( { update-alternatives --query "$1" || update-alternatives --display "$1"; } 2>/dev/null | awk -v own="$2" '
		$1 == "Alternative:" { alternative = $2 }
		$1 == "Slaves:" { slaves = 1; next }
		/^[^ ]/ { slaves = 0 }
		(slaves && /^ /) || /^ slave / { links++ }
		$1 == "Priority:" && alternative != own { p = $2 }
		/ priority [0-9]+$/ && $1 != own { p = $NF }
		p != "" { if (top == "" || p > top) top = p; p = "" }
		END { print top + 0, links + 0 }')
	set -- "$1" "$2" $group
	if [ "$4" -gt 0 ]; then
		priority=$(($3 - 1))
		echo "$1: the system's $1 stays chosen, with the links its alternatives bring; update-alternatives --config $1 chooses $2" >&2
	else
		priority=$(($3 + 1))
	fi
	update-alternatives --install "/usr/bin/$1" "$1" "$2" "$priority" ||
		echo "$1: /usr/bin/$1 is not update-alternatives' to change; the program is $2" >&2
}
"""


def shell_word(word):
    """A word of a maintainer script as the shell reads it back: in single quotes, a
    quote of its own closed, escaped and opened again."""
    return "'" + word.replace("'", "'\\''") + "'"


def alternative_scripts(options, rpm=False):
    """The scripts that install the commands of beside_system as alternatives and
    remove them again: Debian's postinst and prerm, or rpm's %post and %preun."""
    entries = beside_system(options)
    if not entries:
        return {}
    install = "".join(f"install_alternative {shell_word(name)} {shell_word(program)}\n" for name, program in entries)
    remove = "".join(f"\tupdate-alternatives --remove {shell_word(name)} {shell_word(program)} || true\n"
                     for name, program in entries)
    if rpm:
        # $1: 1 installed, 2 upgraded; 0 erased (1 when an upgrade removes the old version).
        return {"post": ALTERNATIVE_INSTALL + install, "preun": f"if [ $1 -eq 0 ]; then\n{remove}fi\n"}
    return {"postinst": ALTERNATIVE_INSTALL + f'if [ "$1" = configure ]; then\n'
                        + "".join("\t" + line + "\n" for line in install.splitlines()) + "fi\n",
            "prerm": f'if [ "$1" = remove ] || [ "$1" = deconfigure ]; then\n{remove}fi\n'}


def validate_entry(text, path):
    with open(path, "w") as f:
        f.write(text)
    result = subprocess.run([require(*ENTRY_CHECK), path], capture_output=True, text=True)
    # Its hints are no fault: two main categories put the program in two menus, as asked.
    said = [line for line in (result.stdout + result.stderr).splitlines() if line.strip() and ": hint: " not in line]
    if result.returncode != 0 or said:
        fail(f"the desktop entry is not valid: {' '.join(said)}")


def icon_size(path):
    """The side of a square PNG icon, from its header."""
    try:
        with open(path, "rb") as f:
            head = f.read(24)
    except OSError as e:
        fail(f"--icon {path}: {e.strerror}")
    if len(head) < 24 or head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        fail(f"--icon {path}: not a PNG image (a Linux package installs a PNG icon)")
    width, height = struct.unpack(">II", head[16:24])
    if width != height or width not in ICON_SIZES:
        fail(f"--icon {path}: a {width}x{height} image; the icon theme takes square icons of "
             f"{', '.join(map(str, ICON_SIZES))} pixels")
    return width


def entry_name(options, command):
    """An added command's menu entry file: named after the package too, so that a
    short command name takes no other program's entry."""
    return f"{options.package_name}-{command.name}.desktop"


# The desktop entry's escapes of a string value; a space that starts it would be dropped.
ENTRY_ESCAPES = {"\\": "\\\\", "\n": "\\n", "\t": "\\t", "\r": "\\r"}


def entry_value(value):
    """A value of a desktop entry's string key, read back as given (a window class
    read from the program's own windows included)."""
    escaped = "".join(ENTRY_ESCAPES.get(c, c) for c in value)
    return "\\s" + escaped[1:] if escaped.startswith(" ") else escaped


def desktop_entry(options, main_class, command=None):
    """The menu entry of the program, or of an added command (its own name and
    window class; the file types are the program's)."""
    name = command.name if command else options.command_name
    shown = command.name if command else options.shown_name
    categories = list(options.categories or ["Utility"])
    if {"Audio", "Video"} & set(categories) and "AudioVideo" not in categories:
        categories.insert(0, "AudioVideo")
    lines = ["[Desktop Entry]", "Type=Application", f"Name={entry_value(shown)}"]
    if options.description:
        lines.append(f"Comment={entry_value(options.description)}")
    # A command that shares its name with the system's may not be the one /usr/bin
    # gives: the entry runs the program's own.
    program = dict(beside_system(options)).get(name)
    lines += [f"Exec={program or name} %F", "Terminal=false", f"Categories={';'.join(categories)};"]
    if options.icon:
        lines.append(f"Icon={options.package_name}")
    if options.file_associations and not command:
        lines.append(f"MimeType={''.join(a.mime + ';' for a in options.file_associations)}")
    # So that the desktop ties the program's windows to this entry (its icon in the task bar).
    given = None if command else (options.window_class or options.found_window_class)
    if given or main_class:
        lines.append(f"StartupWMClass={entry_value(given or integration.window_class(main_class))}")
    return "\n".join(lines) + "\n"


def tell_window_class(options, folder):
    """A note where the menu entry gets AWT's window class and the folder ships
    another toolkit, which names its windows otherwise."""
    if options.window_class or options.found_window_class:
        return
    names = [name for top, dirs, files in os.walk(folder) for name in files if name.endswith(".jar")]
    other = x11.other_toolkit(names)
    if other:
        note(f"the program ships {other[0]} ({other[1]}), which names its windows otherwise than AWT; the "
             "menu entry's StartupWMClass is AWT's name for the main class: train the program with a "
             "display (--train with DISPLAY set) to read the class its windows have, or give --window-class")


def started_class(folder):
    """The class whose main the launcher calls, from the folder's config.json: the
    bottom of the main thread's stack, after which AWT names the windows. None
    where the main module's own descriptor names it."""
    with open(os.path.join(folder, "config.json")) as f:
        config = json.load(f)
    return config.get("mainClass") or str(config.get("mainModule", "")).partition("/")[2] or None


def summary(options):
    """The package's one-line summary. The default does not start with the package's
    name, which lintian counts an error (description-starts-with-package-name), nor
    with an article, which it warns of."""
    summary = f"Java program {options.package_name} with its own runtime"
    return options.description or (summary if len(summary) <= DESCRIPTION_WIDTH else "Java program with its own runtime")


# The longest line of a package's description that lintian and rpmlint take
# without a warning: 80 columns, a .deb's leading space counted.
DESCRIPTION_WIDTH = 79


def details(name):
    """The package's longer description, in lines of DESCRIPTION_WIDTH at most (a
    name too long for one line is left out)."""
    for said in (f"{name} and the Java runtime it runs on, installed in /opt/{name}.",
                 "The program and the Java runtime it runs on, installed in its own folder in /opt."):
        lines = textwrap.wrap(said, DESCRIPTION_WIDTH, break_long_words=False, break_on_hyphens=False)
        if all(len(line) <= DESCRIPTION_WIDTH for line in lines):
            return lines


def build_environment():
    """The environment for the package tools: without SOURCE_DATE_EPOCH, so that the
    files keep their own times (a class-data archive records the jars' times)."""
    return {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def elf_files(root):
    """The ELF files of the staged tree, in a stable order."""
    found = []
    for top, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(top, name)
            if os.path.isfile(path) and not os.path.islink(path) and is_elf(path):
                found.append(path)
    return found


_staged = {}


def before_training(folder, options, feature, place=None):
    """JDK 13-23's archive serves only where it was made, so the packages' copy is
    trained at /opt/<name> by a run of its own; it runs before the folder's, and
    what it writes in the working and home folders is thrown away (see IN_OPT), so
    that the folder's run finds them as the user left them and the user's folders
    get one run's effects. `place` is where the folder goes once trained."""
    if feature < 24:
        stage(folder, options, place)


def stage(folder, options, place=None):
    """A tree of what the packages install, made once per folder (by the folder's
    place) and shared by the formats (each takes it by hard links or a copy). Modes
    follow Debian's rules, modification times are the folder's own: the archives
    record the jars' times."""
    folder = os.path.abspath(folder)
    place = os.path.abspath(place or folder)
    if place in _staged:
        root, entries_class = _staged[place]
        if options.desktop and options.found_window_class != entries_class:
            # The folder's run, after the one at /opt, saw the program's windows.
            write_entries(root, options)
            _staged[place] = (root, options.found_window_class)
        return root
    name = options.package_name
    work = tempfile.mkdtemp(prefix="bundle-package-")
    atexit.register(shutil.rmtree, work, True)
    root = os.path.join(work, "root")
    installed = os.path.join(root, "opt", name)
    os.makedirs(os.path.dirname(installed))
    # The folder's archive serves only at the folder's own path; one for /opt/<name> is made below.
    shutil.copytree(folder, installed, symlinks=True,
                    ignore=lambda top, names: ["trained"] if os.path.abspath(top) == folder else [])
    for top, dirs, files in os.walk(installed):
        for name_ in dirs:
            os.chmod(os.path.join(top, name_), 0o755)
        for name_ in files:
            path = os.path.join(top, name_)
            if not os.path.islink(path):
                os.chmod(path, modes.installed(name_, os.stat(path).st_mode))
    os.chmod(installed, 0o755)
    if options.train and java_feature(os.path.join(installed, "jre")) < 24:
        train_installed(installed, options, place + ".training-opt")
    bin_dir = os.path.join(root, "usr", "bin")
    # Those that are commands of the system too become alternatives as the package is installed.
    alternatives = dict(beside_system(options))
    for command, program in command_links(options):
        if command not in alternatives:
            os.makedirs(bin_dir, exist_ok=True)
            os.symlink(program, os.path.join(bin_dir, command))
    share = os.path.join(root, "usr", "share")
    if options.icon:
        size = icon_size(options.icon)
        icons = os.path.join(share, "icons", "hicolor", f"{size}x{size}", "apps")
        os.makedirs(icons)
        shutil.copyfile(options.icon, os.path.join(icons, f"{name}.png"))
        os.chmod(os.path.join(icons, f"{name}.png"), 0o644)
    if options.desktop:
        tell_window_class(options, installed)
        os.makedirs(os.path.join(share, "applications"))
        write_entries(root, options)
    if options.file_associations:
        # shared-mime-info's and desktop-file-utils' triggers (dpkg's, or Fedora's file
        # triggers) update the type and application databases as this is installed.
        os.makedirs(os.path.join(share, "mime", "packages"))
        with open(os.path.join(share, "mime", "packages", f"{name}.xml"), "w") as f:
            f.write(integration.mime_info(options.file_associations))
    if options.service:
        units = os.path.join(root, *service.UNIT_DIR.strip("/").split("/"))
        os.makedirs(units)
        with open(os.path.join(units, service.unit_name(options)), "w") as f:
            f.write(service.unit(options, summary(options)))
    for top, dirs, files in os.walk(os.path.join(root, "usr")):
        os.chmod(top, 0o755)
        for name_ in files:
            if not os.path.islink(os.path.join(top, name_)):
                os.chmod(os.path.join(top, name_), 0o644)
    _staged[place] = (root, options.found_window_class)
    return root


def write_entries(root, options):
    """The menu entries of the staged tree: the program's and its further commands'."""
    installed = os.path.join(root, "opt", options.package_name)
    applications = os.path.join(root, "usr", "share", "applications")
    validate_entry(desktop_entry(options, started_class(installed)),
                   os.path.join(applications, f"{options.package_name}.desktop"))
    for command in options.commands:
        validate_entry(desktop_entry(options, command.main_class, command),
                       os.path.join(applications, entry_name(options, command)))


# Shows the staged folder at /opt/<name> to the training run alone: a private
# mount namespace, /opt replaced by an empty one that gets back what it held.
# The working and home folders and the scratch folders (given one a line, outer
# first) are overlaid by layers in memory (training.OVERLAYS), so that whatever the
# run writes there is gone when it ends.
IN_OPT = r"""
staged=$1 name=$2 old=$3 kept=$4 user=$5 group=$6 through= onto=; shift 6
mount --bind /opt "$old" 2>/dev/null || mkdir -p /opt
mount -t tmpfs -o mode=755 bundle-opt /opt
for entry in "$old"/* "$old"/.[!.]*; do
  [ -e "$entry" ] || [ -L "$entry" ] || continue
  base=${entry##*/}
  [ "$base" = "$name" ] && continue
  if [ -d "$entry" ] && [ ! -L "$entry" ]; then mkdir "/opt/$base"; else touch "/opt/$base"; fi
  mount --bind "$entry" "/opt/$base" 2>/dev/null || true
done
mkdir "/opt/$name"
mount --bind "$staged" "/opt/$name"
""" + training.OVERLAYS


def kept_folders():
    """The folders a training run's writes must not reach: the working folder and
    the home folder, outer first (never / itself, nor a name the script cannot pass)."""
    found = []
    try:
        own_home = [pwd.getpwuid(os.getuid()).pw_dir]
    except KeyError:  # a user that no entry names (a container's, a service's)
        own_home = []
    for path in (os.getcwd(), os.path.expanduser("~"), *own_home, *training.scratch_folders()):
        path = os.path.realpath(path)
        if path != "/" and "\n" not in path and os.path.isdir(path) and path not in found:
            found.append(path)
    return sorted(found, key=len)


def train_installed(installed, options, log):
    """Trains the staged folder as it will run once installed. JDK 17's archive holds
    the folder's path and serves nowhere else, so the run sees the staged folder at
    /opt/<name>, through a mount namespace of its own (root, or a user namespace).
    Where neither is allowed the package ships without the archive, with a note."""
    name = options.package_name
    seen = f"/opt/{name}"
    # Where the namespace keeps sight of the real /opt: an empty folder beside the staged tree.
    old = tempfile.mkdtemp(prefix="opt-", dir=os.path.normpath(os.path.join(installed, "..", "..", "..")))
    wrap = training.namespace() + ["/bin/sh", "-ec", IN_OPT, "sh", installed, name, old,
                                   "\n".join(kept_folders()), *training.identity()]
    config_path = os.path.join(installed, "config.json")
    with open(config_path) as f:
        config = json.load(f)

    def write_config(extra):
        """The folder's own VM options, with `extra` in place of those that use its archive."""
        with open(config_path, "w") as f:
            json.dump(dict(config, vmArgs=base + extra), f, indent=2)
            f.write("\n")

    probe = subprocess.run(wrap + ["true"], capture_output=True, text=True)
    # The options that use the folder's archive come last in its config.json; the
    # training run returns them again.
    use = training.DYNAMIC_ARCHIVE_OPTIONS
    vm_args = config["vmArgs"]
    base = vm_args[:-len(use)] if vm_args[-len(use):] == use else vm_args
    if probe.returncode != 0:
        note(f"the installed program starts untrained: training it as it is seen at {seen} needs a mount "
             "namespace with overlays on the working and home folders, which this user may not make "
             f"({training.refusal(probe.stderr)}); make the package as root")
        write_config([])
        commands.write_configs(installed, options)
        return
    os.chmod(installed, 0o755)
    got = training.train(installed, options, java_feature(os.path.join(installed, "jre")), write_config, log,
                         seen=seen, wrap=wrap)
    write_config(got)
    commands.write_configs(installed, options)
    # Made by the training run; the package installs it as its other files.
    for top, dirs, files in os.walk(os.path.join(installed, "trained")):
        os.chmod(top, 0o755)
        for name_ in files:
            os.chmod(os.path.join(top, name_), 0o644)


def hard_link_copy(root, into):
    """A copy of the staged tree whose files are hard links: the same modes and times."""
    shutil.copytree(root, into, symlinks=True, copy_function=os.link)


def place(made, package):
    """Moves a finished package to its place whole: copied beside it, then renamed."""
    with written(package) as partial:
        shutil.copyfile(made, partial)
    return package
