"""What the Linux packages share: the folder at /opt/<name>, a link to its
launcher in /usr/bin, the desktop entry and icon, and a start-up archive made
where the folder will be installed."""

import atexit
import json
import os
import shutil
import struct
import subprocess
import tempfile

from . import written
from .. import training
from ..messages import fail, note
from ..tools import java_feature, require

# Sizes the hicolor icon theme has a folder for.
ICON_SIZES = (16, 22, 24, 32, 36, 48, 64, 72, 96, 128, 192, 256, 512)


def check(options, tools):
    """Fails early, before the folder is made: a tool that is missing, or an icon that is no PNG."""
    for program, debian_package in tools:
        require(program, debian_package)
    if options.icon:
        icon_size(options.icon)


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


def desktop_entry(options):
    lines = ["[Desktop Entry]", "Type=Application", f"Name={options.package_name}"]
    if options.description:
        lines.append(f"Comment={options.description}")
    lines += [f"Exec={options.package_name} %F", "Terminal=false", "Categories=Utility;"]
    if options.icon:
        lines.append(f"Icon={options.package_name}")
    return "\n".join(lines) + "\n"


def summary(options):
    """The package's one-line summary. The default does not start with the package's
    name, which lintian counts an error (description-starts-with-package-name), nor
    with an article, which it warns of."""
    return options.description or f"Java program {options.package_name} with its own runtime"


def details(name):
    """The package's longer description."""
    return f"{name} and the Java runtime it runs on, installed in /opt/{name}."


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


def stage(folder, options):
    """A tree of what the packages install, made once per folder and shared by the
    formats (each takes it by hard links or a copy). Modes follow Debian's rules,
    modification times are the folder's own: the archives record the jars' times."""
    folder = os.path.abspath(folder)
    if folder in _staged:
        return _staged[folder]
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
                os.chmod(path, 0o755 if os.stat(path).st_mode & 0o111 else 0o644)
    os.chmod(installed, 0o755)
    if os.path.isdir(os.path.join(folder, "trained")):
        train_installed(installed, options, folder + ".training-opt")
    bin_dir = os.path.join(root, "usr", "bin")
    os.makedirs(bin_dir)
    os.symlink(f"/opt/{name}/{options.name}", os.path.join(bin_dir, name))
    share = os.path.join(root, "usr", "share")
    if options.icon:
        size = icon_size(options.icon)
        icons = os.path.join(share, "icons", "hicolor", f"{size}x{size}", "apps")
        os.makedirs(icons)
        shutil.copyfile(options.icon, os.path.join(icons, f"{name}.png"))
        os.chmod(os.path.join(icons, f"{name}.png"), 0o644)
    if options.desktop:
        os.makedirs(os.path.join(share, "applications"))
        entry = os.path.join(share, "applications", f"{name}.desktop")
        with open(entry, "w") as f:
            f.write(desktop_entry(options))
        if shutil.which("desktop-file-validate"):
            result = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
            if result.returncode != 0 or result.stdout.strip():
                fail(f"the desktop entry is not valid: {(result.stdout + result.stderr).strip()}")
    _staged[folder] = root
    return root


# Shows the staged folder at /opt/<name> to the training run alone: a private
# mount namespace, /opt replaced by an empty one that gets back what it held.
IN_OPT = r"""
staged=$1 name=$2 old=$3; shift 3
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
exec "$@"
"""


def train_installed(installed, options, log):
    """Trains the staged folder as it will run once installed. JDK 17's archive holds
    the folder's path and serves nowhere else, so the run sees the staged folder at
    /opt/<name>, through a mount namespace of its own (root, or a user namespace).
    Where neither is allowed the package ships without the archive, with a note."""
    name = options.package_name
    seen = f"/opt/{name}"
    namespace = ["unshare", "--mount", "--propagation", "private"]
    if os.geteuid() != 0:
        namespace.append("--map-root-user")
    # Where the namespace keeps sight of the real /opt: an empty folder beside the staged tree.
    old = tempfile.mkdtemp(prefix="opt-", dir=os.path.normpath(os.path.join(installed, "..", "..", "..")))
    wrap = namespace + ["/bin/sh", "-ec", IN_OPT, "sh", installed, name, old]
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
             f"namespace, which this user may not make ({(probe.stderr.strip().splitlines() or ['?'])[-1]}); "
             "make the package as root")
        write_config([])
        return
    os.chmod(installed, 0o755)
    got = training.train(installed, options, java_feature(os.path.join(installed, "jre")), write_config, log,
                         seen=seen, wrap=wrap)
    write_config(got)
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
