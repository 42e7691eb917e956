"""The command line, and the VM options as the VM takes them."""

import argparse
import difflib
import os
import sys
import textwrap

from . import NAME, __version__, platforms, splash, text
from .messages import fail, note

class Help(argparse.RawDescriptionHelpFormatter):
    """--help, with option names and VM options never split at a hyphen."""

    def __init__(self, prog):
        super().__init__(prog, max_help_position=30, width=100)

    def _split_lines(self, text, width):
        return textwrap.wrap(" ".join(text.split()), width, break_on_hyphens=False)


EXAMPLES = f"""examples:
  a command-line program, as a .deb, trained on one run:
    {NAME} --jar app.jar --name app --output dist/app --package deb --train -- --help
  a desktop program with its menu entry, trained for 20 seconds of use:
    {NAME} --jar draw.jar --name draw --title "Draw" --icon draw.png --desktop \\
      --package deb --package rpm --output dist/draw --train --train-seconds 20
  a service, its data folder given as an argument wherever the folder is installed:
    {NAME} --jar server.jar --name server --app-content data=share/data \\
      --argument '$APPDIR/share/data' --service --package deb --output dist/server
  Windows, an MSI with a Start-menu shortcut:
    {NAME} --jar draw.jar --name draw --target windows-x64 --runtime jdk-win-x64 \\
      --icon draw.png --desktop --package msi --output dist/draw-windows

The full guide: /usr/share/doc/{NAME} (installed from the .deb), or share/doc/{NAME}
beside the unpacked tool's bin/."""


def parser():
    """Every option, grouped by topic for --help. An option is one add_argument
    line: a flag is action="store_true", a repeatable one action="append" with
    default=[]; the rest take one value, whatever word it is."""
    p = argparse.ArgumentParser(
        prog=NAME, add_help=False, allow_abbrev=False,
        formatter_class=Help,
        usage="%(prog)s --jar JAR [--main-class CLASS] --output DIR [options] [--train [-- ARGS...]]\n"
              "       %(prog)s --module MODULE[/CLASS] --module-path PATH --output DIR [options] [...]\n"
              "       %(prog)s --new-update-key FILE",
        description="Makes a ready application folder from an application's jars, and packages from it.\n"
                    "A valued option takes the next word, whatever it is (--vm-option -Xmx1g), or its value\n"
                    "after '=' (--vm-option=-Xmx1g).",
        epilog=EXAMPLES)

    g = p.add_argument_group("general")
    g.add_argument("-h", "--help", action="help", help="show this help and exit")
    g.add_argument("--version", action="version", version=f"{NAME} {__version__}", help="show the version and exit")
    g.add_argument("--verbose", action="store_true", help="say more (the manifest jars that are not there)")

    g = p.add_argument_group("the program")
    g.add_argument("--jar", metavar="JAR", help="the application's main jar")
    g.add_argument("--main-class", metavar="CLASS",
                   help="the class whose main method runs (app.Main or app/Main); default: the main jar's Main-Class")
    g.add_argument("--module", metavar="MODULE[/CLASS]",
                   help="run a modular program as java -m does; default class: the module's own")
    g.add_argument("--module-path", metavar="PATH", action="append", default=[],
                   help="a modular jar, or a folder of them (repeatable): for --module, or beside the class "
                        "path, its modules named by --add-modules, as java takes it")
    g.add_argument("--class-path", metavar="JAR|DIR", action="append", default=[],
                   help="a further jar, or folder of classes, of the application (repeatable)")
    g.add_argument("--argument", dest="arguments", metavar="ARG", action="append", default=[],
                   help="an argument given to main before the user's, always (repeatable)")
    g.add_argument("--default-argument", dest="default_arguments", metavar="ARG", action="append", default=[],
                   help="an argument given to main when the user gives none (repeatable)")
    g.add_argument("--program-path-argument", action="store_true",
                   help="give the program the launcher's own path as its first argument")
    g.add_argument("--add-launcher", dest="add_launchers", metavar="NAME=CLASS", action="append", default=[],
                   help="a further command NAME that runs CLASS's main (NAME=MODULE/CLASS for a modular "
                        "program) on the same jars and runtime (repeatable)")
    g.add_argument("--add-launcher-argument", dest="add_launcher_arguments", metavar="NAME=ARG", action="append",
                   default=[], help="an argument given to the added command NAME's main before the user's, "
                                    "always (repeatable)")

    g.add_argument("--add-launcher-vm-option", dest="add_launcher_vm_options", metavar="NAME=OPT", action="append",
                   default=[], help="a VM option of the added command NAME (repeatable); once one is given, NAME's "
                                    "take the place of --vm-option's for it")
    g.add_argument("--add-launcher-console", dest="add_launcher_console", metavar="NAME", action="append",
                   default=[], help="Windows: the added command NAME gets the console launcher (default: the "
                                    "main command's kind, see --console) (repeatable)")
    g.add_argument("--add-launcher-gui", dest="add_launcher_gui", metavar="NAME", action="append", default=[],
                   help="Windows: the added command NAME gets the GUI launcher (repeatable)")

    g = p.add_argument_group("the folder")
    g.add_argument("--output", metavar="DIR", help="the application folder to make (must not exist, or be empty)")
    g.add_argument("--name", metavar="NAME",
                   help="the launcher's file name (default: launcher-linux, launcher-windows.exe)")
    g.add_argument("--app-content", metavar="PATH", action="append", default=[],
                   help="a file or folder to copy into the application folder (repeatable)")
    g.add_argument("--launcher", metavar="FILE",
                   help="the launcher to copy (default: the target's launcher shipped with jarwick; in a "
                        "checkout, the one of its build, built if missing)")
    g.add_argument("--launch-report", action="store_true", help="keep the launcher's launch report on standard output")

    g = p.add_argument_group("the runtime and JDK")
    g.add_argument("--jdk", metavar="DIR",
                   help="the JDK that supplies javac, jlink and jdeps (default: the one javac belongs to)")
    g.add_argument("--vm-option", dest="vm_options", metavar="OPT", action="append", default=[],
                   help='a VM option for config.json "vmArgs" (repeatable); java\'s two-word forms '
                        "(--add-opens X) and its own forms (-noverify) are taken too, and @FILE reads the "
                        "options of a java argument file")
    g.add_argument("--add-modules", metavar="LIST", action="append", default=[],
                   help="modules to add to those jdeps finds (comma-separated, repeatable); those of "
                        "--module-path are added at every start, as java --add-modules adds them")
    g.add_argument("--strip-java-debug", action="store_true",
                   help="strip the line numbers and source file names from the runtime's classes (smaller; "
                        "traces then show Unknown Source for the JDK's frames)")

    g = p.add_argument_group("targets")
    g.add_argument("--target", metavar="TARGET", default="linux-x64",
                   help="linux-x64 (default), linux-arm64, windows-x64 or windows-x86")
    g.add_argument("--runtime", metavar="DIR|ARCHIVE|VENDOR:RELEASE",
                   help="the target's JDK, whose jmods the runtime is made from by a jlink of its release: "
                        "VENDOR:RELEASE fetches it from the vendor (temurin:21, temurin:21.0.5+11, or 21 for "
                        "Temurin's) into your cache, once; or a JDK's folder, or its .zip or .tar.gz as the "
                        "vendor publishes it. A runtime without jmods is shipped as it is. Needed for "
                        "windows-x64, windows-x86 (a Windows JDK, bin/server/jvm.dll of the target's bitness) "
                        "and linux-arm64 (an aarch64 JDK, whose java runs under qemu-aarch64-static with the "
                        "arm64 libraries at QEMU_LD_PREFIX); for linux-x64 the default is --jdk's own")
    g.add_argument("--runtime-api", metavar="URL",
                   help="where --runtime VENDOR:RELEASE asks for runtimes: a mirror of the vendor's API "
                        "(default: $JARWICK_RUNTIME_API, else https://api.adoptium.net); https, or http to "
                        "this machine only")
    g.add_argument("--refresh-runtime", action="store_true",
                   help="ask the vendor anew for --runtime VENDOR:RELEASE (its newest update) rather than use "
                        "the runtime already in the cache")
    g.add_argument("--console", action="store_true",
                   help="Windows: ship the console launcher (launcher-windows-console.exe)")

    g = p.add_argument_group("identity and packages", "Packages are written beside the folder.")
    g.add_argument("--package", dest="packages", metavar="FORMAT", action="append", default=[],
                   help="deb, rpm, tar.gz (Linux); msi, zip (Windows) (repeatable)")
    g.add_argument("--package-name", dest="own_package_name", metavar="NAME",
                   help="the name the packages have and install the program under (/opt/NAME), where it is not "
                        "the command's (--name): a package of the build machine's distribution is refused")
    g.add_argument("--app-version", metavar="VERSION", default="1.0.0", help="the program's version (default: 1.0.0)")
    g.add_argument("--vendor", metavar="NAME", help="who ships it")
    g.add_argument("--title", metavar="TEXT",
                   help="the name a person reads: the menu entry's and Start-menu shortcut's name, Add/Remove "
                        "Programs' name and the download page's heading (default: the package's name)")
    g.add_argument("--description", metavar="TEXT", help="one line that says what it is")
    g.add_argument("--icon", metavar="FILE", help="the program's icon (PNG, or .ico for Windows)")
    g.add_argument("--about-url", metavar="URL",
                   help="the program's web page: the MSI's Add/Remove Programs link, the .deb's Homepage, "
                        "the .rpm's URL")
    g.add_argument("--license-file", metavar="FILE", help="the program's licence, installed beside the program")
    g.add_argument("--license", metavar="NAME", help="the .rpm's License, as an SPDX expression (MIT, GPL-2.0-or-later)")
    g.add_argument("--install-scope", metavar="SCOPE", default="machine", choices=("machine", "user"),
                   help="msi: machine (default), into Program Files for every user, or user, into the user's own "
                        "programs folder, without administrator rights")

    g = p.add_argument_group("releases", "A release folder that grows: a signed apt and rpm repository and a "
                                         "download page (docs/releases.md).")
    g.add_argument("--repository", metavar="DIR",
                   help="add this bundle's packages to the release folder DIR, keeping the earlier ones; DIR is "
                        "served as it is by a static web server")
    g.add_argument("--repository-url", metavar="URL",
                   help="where DIR is served (needed for a new one; the page and the apt and dnf sources name it)")
    g.add_argument("--signing-key", metavar="KEY",
                   help="the armoured secret key file, or the id of a key in your gpg keyring, that signs the "
                        "repository (without a passphrase)")
    g.add_argument("--replace", action="store_true",
                   help="put a package in although the repository has the same or a newer version")
    g.add_argument("--update-url", metavar="URL",
                   help="Windows: installed copies look for a newer MSI in the release folder served at URL "
                        "(default with --update-key and --repository: --repository-url) and offer it")
    g.add_argument("--update-key", metavar="PEM",
                   help="the update key (jarwick --new-update-key FILE): its public half goes into config.json; "
                        "with --repository its private half signs the folder's update.json")
    g.add_argument("--update-notify", action="store_true",
                   help="Windows console launcher, with --update-url: say on standard error, once a day, that a "
                        "newer version is ready and how to install it")

    g = p.add_argument_group("desktop and services")
    g.add_argument("--desktop", action="store_true", help="a desktop program: a menu entry / Start-menu shortcut")
    g.add_argument("--category", dest="categories", metavar="NAME", action="append", default=[],
                   help="linux-x64, with --desktop: the menu entry's freedesktop main category "
                        "(repeatable; default: Utility)")
    g.add_argument("--window-class", metavar="NAME",
                   help="linux-x64, with --desktop: the X11 class of the program's windows, for the menu entry "
                        "(default: the one its windows have in a training run with a display, else AWT's name "
                        "for the main class)")
    g.add_argument("--file-association", dest="file_associations", metavar="EXT[,EXT...]=MIME[,DESCRIPTION]",
                   action="append", default=[],
                   help="with --desktop: files named *.EXT, of the type MIME, open with the program (repeatable)")
    g.add_argument("--file-association-icon", dest="file_association_icons", metavar="EXT=FILE", action="append",
                   default=[], help="msi: the icon (PNG or .ico) of the file type that --file-association gives EXT "
                                    "(repeatable)")
    g.add_argument("--menu-group", metavar="NAME", help="msi, with --desktop: the Start-menu folder of the shortcuts")
    g.add_argument("--desktop-shortcut", action="store_true", help="msi, with --desktop: a shortcut on the desktop too")
    g.add_argument("--service", action="store_true",
                   help="linux deb/rpm: run the program as a system service (systemd); Windows msi: as a Windows "
                        "service, started at boot (installed per machine)")
    g.add_argument("--service-argument", dest="service_arguments", metavar="ARG", action="append", default=[],
                   help="an argument of the service's command line (repeatable)")

    g = p.add_argument_group("Windows signing")
    g.add_argument("--sign-cert", metavar="PEM", help="sign the exe and the MSI with this certificate ...")
    g.add_argument("--sign-key", metavar="PEM", help="... and this key (osslsigncode, SHA-256)")
    g.add_argument("--timestamp-url", metavar="URL", help="the timestamp server handed to osslsigncode")

    g = p.add_argument_group("training", "The words after -- are the training run's arguments.")
    g.add_argument("--train", action="store_true",
                   help="run the application once, with ARGS, from the current folder, and keep a start-up "
                        "archive of what it loaded")
    g.add_argument("--train-seconds", metavar="N", help="end the training run after N seconds as a user closing it would")
    g.add_argument("--train-input", metavar="FILE", help="the training run's standard input")
    g.add_argument("--train-status", metavar="LIST", default="0",
                   help="the exit statuses of the training run that count as success (default: 0)")
    g.add_argument("--user-archive", action="store_true",
                   help="keep the start-up archive in each user's cache, written by the program's first run "
                        "there (without --train; Windows targets and the .tar.gz of JDK 13-23 do so anyway)")
    return p


# Options that java takes as two words and the VM only as one, with '='.
TWO_WORD = {"--add-exports": "--add-exports", "--add-opens": "--add-opens", "--add-modules": "--add-modules",
            "--module-path": "--module-path", "-p": "--module-path",
            "--enable-native-access": "--enable-native-access", "--add-reads": "--add-reads",
            "--patch-module": "--patch-module", "--limit-modules": "--limit-modules"}

# Options of the java command itself, which no VM takes, and what the bundle has instead.
JAVA_COMMAND_ONLY = {
    "-cp": "give the jars with --jar and --class-path",
    "-classpath": "give the jars with --jar and --class-path",
    "--class-path": "give the jars with --jar and --class-path",
    "-jar": "give the jar with --jar",
    "--source": "compile the program and bundle its jar",
    "-version": "leave it out; the launcher runs the program",
    "--version": "leave it out; the launcher runs the program",
    # Taken by the java command (so the bundle's check with java would pass them) and
    # refused by the VM as the launcher starts it.
    **{word: "leave it out; the launcher runs the program"
       for word in ("-showversion", "--show-version", "-fullversion", "--full-version", "--dry-run",
                    "--list-modules", "--validate-modules", "--describe-module", "--disable-@files",
                    "-help", "--help", "-h", "-?", "-X", "--help-extra")},
    "-server": "leave it out; the runtime has one VM",
    "-client": "leave it out; the runtime has one VM",
    "-Xdiag": "leave it out; the launcher says why a start fails",
    # Old options that the java command of some releases ignores with a warning.
    **{word: "java ignores it (JDK 17 with a warning) or refuses it (JDK 25); leave it out"
       for word in ("-checksource", "-cs", "-noasyncgc")},
    "-Xfuture": "the java command of JDK 17 gave the VM -Xverify:all for it; give that",
}

# Options that the java command rewrites into the VM's own before it creates the
# VM (the VM refuses them as given): exact words, then prefixes (-ss512k is -Xss512k).
JAVA_COMMAND_FORMS = {"-noverify": "-Xverify:none", "-verify": "-Xverify:all", "-verifyremote": "-Xverify:remote",
                      "-noclassgc": "-Xnoclassgc",
                      # The VM takes "-verbose" followed by anything, and logs nothing for "gc" without ':'.
                      "-verbosegc": "-verbose:gc", "-debug": "-Xdebug"}
JAVA_COMMAND_PREFIXES = {"-ss": "-Xss", "-ms": "-Xms", "-mx": "-Xmx"}


class Options(argparse.Namespace):
    """The options, as attributes named after them (see parser()), and what the
    bundle works out from them on the way."""

    def __init__(self):
        super().__init__()
        self.program_modules = None  # the JDK modules of a modular program's graph, once found
        self.commands = []
        self.train_args = None
        self.splash = None  # the splash screen's image (splash.Splash), once found
        self.update_key_blob = None  # the update key's public half, once read (update.check)
        self.content_plan = []  # the steps that copy --app-content (folder.content_names)
        self.content_jars = []  # the jars among them, read by jdeps too
        self.found_window_class = None  # read from a training run's windows
        self.vm_options_at = None  # where --vm-option's options start in the folder's VM options
        self.system_commands = None  # the commands that are the system's too (package.linux.beside_system)
        self.given = set()  # the valued options given, by attribute name

    @property
    def platform(self):
        """The target's module (see platforms/__init__.py)."""
        return platforms.get(self.target)

    @property
    def shown_name(self):
        """The name a person reads: --title, else the command's."""
        return self.title if self.title is not None else self.command_name

    @property
    def command_name(self):
        """The program's command: the launcher's name, without .exe."""
        suffix = self.platform.SUFFIX
        return self.name[:-len(suffix)] if suffix and self.name.lower().endswith(suffix) else self.name

    @property
    def package_name(self):
        """The name packages install the program under: --package-name, else the command's."""
        return self.own_package_name or self.command_name

    @property
    def package_name_option(self):
        """The option that gave the package its name, for messages."""
        return "--package-name" if self.own_package_name else "--name"


# argparse drops a value that is "--" itself; it goes through as a word that argv
# never holds (no NUL) and comes back.
NOT_DASHES = {"--": "\0--"}
DASHES = {"\0--": "--"}


def parse_args(argv):
    p = parser()
    if not argv:
        # Run with nothing: what it takes.
        sys.stderr.write(p.format_help())
        fail("--jar and --output are required")
    options = Options()
    p.error = fail  # a slip argparse finds itself is one line too, never usage and status 2
    p.parse_args(joined(p, argv, options), namespace=options)
    for name, value in vars(options).items():
        if isinstance(value, list):
            setattr(options, name, [DASHES.get(v, v) for v in value])  # and not the parser's default list
        elif isinstance(value, str):
            setattr(options, name, DASHES.get(value, value))
    check(options)
    return options


def joined(p, argv, options):
    """The bundle's words, each valued option and its value joined as
    --option=value: VM options and arguments start with '-', and argparse would
    take them for options. What follows a -- that is not a value is the training
    run's. Whatever argparse would not know stops here, with one line."""
    actions = p._option_string_actions  # noqa: SLF001 (argparse has no public table of its options)
    result = []
    i = 0
    while i < len(argv):
        word = argv[i]
        i += 1
        if word == "--":
            options.train_args = argv[i:]
            break
        action = actions.get(word)
        if action is not None and action.nargs == 0:
            result.append(word)
            continue
        name, has_value, value = word.partition("=")
        action = actions.get(name)
        if action is None:
            fail(unknown(word, name, actions))
        if action.nargs == 0:
            fail(f"{name} takes no value: {word}")
        if not has_value:
            if i >= len(argv):
                fail(f"{name} needs a value")
            value = argv[i]
            i += 1
        result.append(f"{name}={NOT_DASHES.get(value, value)}")
        options.given.add(action.dest)
    return result


def unknown(arg, name, known):
    """One line for an argument the bundle does not know, with the nearest option it knows."""
    if not arg.startswith("-"):
        return f"unexpected argument {arg}: the bundle takes options only (the training run's arguments go after --)"
    if arg.startswith(("-D", "-X", "-javaagent:", "-ea", "-da")):
        return f"unknown option {arg}: a VM option goes in --vm-option, as in --vm-option {arg}"
    nearest = difflib.get_close_matches(name, [k for k in known if k.startswith("--")], n=1, cutoff=0.6)
    return f"unknown option {name}" + (f"; did you mean {nearest[0]}?" if nearest else " (--help lists the options)")


def check(options):
    if not ((options.jar or options.module) and options.output):
        fail("--jar and --output are required (--help lists the options); for a modular program, "
             "--module and --output")
    check_modules(options)
    if options.train_args is not None and not options.train:
        fail("arguments after -- are the training run's: they need --train")
    options.train_args = options.train_args or []
    platform = options.platform
    if platform.RUNTIME and not options.runtime:
        fail(f"--target {options.target} needs --runtime, {platform.RUNTIME}")
    from . import supply

    supply.check(options)
    if options.user_archive and options.train:
        fail("--user-archive leaves the training to the program's first run on each user's machine; "
             "--train trains the folder here: give one of them")
    if options.name is None:
        options.name = platform.default_name(options)
    elif platform.SUFFIX and not options.name.lower().endswith(platform.SUFFIX):
        options.name += platform.SUFFIX
    if options.name in ("", ".", "..") or "/" in options.name or "\\" in options.name:
        fail(f"--name must be a plain file name: {options.name}")
    if options.title is not None:
        # The menu entry, the MSI's fields and the page each carry it as one line.
        text.check("--title", options.title, "the name a person reads")
        if not options.title.strip():
            fail(f"--title {options.title!r}: give one line of text, without tabs or other control characters")
    options.vm_options = vm_options(options.vm_options)
    splash.take(options)
    from . import commands, package, repository, tools, training, update  # the formats, the training run, the repository

    update.check(options)
    commands.check(options)
    training.check(options)
    tools.check_installed(options)
    package.check(options)
    repository.check(options)
    platform.check(options)
    note_folder_paths(options)


def note_folder_paths(options):
    """A note for each argument or VM option that names the folder by where it is
    made here: moved or installed, the folder is elsewhere, and $APPDIR follows it."""
    here = os.path.abspath(options.output)
    given = [("--argument", a) for a in options.arguments] + \
            [("--default-argument", a) for a in options.default_arguments] + \
            [("--vm-option", o) for o in options.vm_options] + \
            [("--add-launcher-argument", f"{c.name}={a}") for c in options.commands for a in c.arguments]
    for option, value in given:
        at = value.find(here)
        if at >= 0 and value[at + len(here):at + len(here) + 1] in ("", "/", os.pathsep, ";"):
            note(f"{option} {value} names the folder where it is made here; moved or installed, the folder is "
                 f"elsewhere: write $APPDIR for {here}, as in {value.replace(here, '$APPDIR')}")


def check_modules(options):
    if options.module is not None:
        module, _, main = options.module.partition("/")
        if not module or (_ and not main):
            fail(f"--module {options.module}: give a module, or a module and its main class, as in app/app.Main")
        if options.jar or options.main_class:
            fail("--module names the main module and class: leave out --jar and --main-class "
                 "(give class path jars with --class-path)")
        if not options.module_path:
            fail(f"--module {options.module} needs --module-path, the modular jars or their folders")
    if options.program_path_argument and (options.module or options.module_path or options.arguments
                                          or options.default_arguments):
        fail("--program-path-argument is for programs written for this launcher, which gives them its path "
             "first; --module, --module-path, --argument and --default-argument are for programs run as java "
             "runs them")


def argument_file_words(text):
    """The arguments of a java argument file (@FILE), split as the java launcher
    splits them: at whitespace outside quotes; "..." and '...' keep spaces and
    tabs and lose their quotes, also inside a word (-Dx="a b"); within quotes a
    backslash escapes (\\n, \\t, \\r, \\f, or the character itself), and a
    backslash at the end of a line joins the next line without its leading
    whitespace; outside quotes a backslash is itself (a Windows path); '#'
    outside quotes starts a comment that ends with the line."""
    words = []
    # What the word holds so far: `done`, the pieces before its last quote or
    # escape, and `pending`, the characters since.
    done, pending = [], []
    state, quote = "between", None  # between, word, quote, escape, lead (after a joined line), comment
    for ch in text:
        if state in ("between", "lead"):
            if ch in " \t\n\r\f":
                continue
            state = "word" if state == "between" else "quote"
        elif state == "escape":
            if ch in "\n\r":
                state = "lead"
            else:
                done.append({"n": "\n", "r": "\r", "t": "\t", "f": "\f"}.get(ch, ch))
                state = "quote"
            continue
        elif state == "comment":
            if ch in "\n\r":
                state = "between"
            continue
        if ch in " \t\f" and state == "quote":
            pending.append(ch)
        elif ch in " \t\f\n\r":
            words.append("".join(done + pending))
            done, pending, state = [], [], "between"
        elif ch == "#" and state != "quote":
            # As java does: the characters since the word's last quote go with
            # the comment, the pieces before stay and start the next word.
            pending, state = [], "comment"
        elif ch == "\\" and state == "quote":
            done += pending
            pending, state = [], "escape"
        elif ch in "'\"" and not (state == "quote" and ch != quote):
            done += pending
            pending = []
            state, quote = ("quote", ch) if state == "word" else ("word", None)
        else:
            pending.append(ch)
    if state in ("word", "quote") and done + pending:
        words.append("".join(done + pending))
    return words


def expand_argument_files(given):
    """The options with each @FILE replaced by the arguments the file holds, each
    with where it came from (for messages): java reads argument files before it
    reads the options, so an option's value may follow in the file or after it."""
    expanded = []
    for option in given:
        if not option.startswith("@") or option.startswith("@@"):
            # @@ stands for a word that starts with '@', as for java
            expanded.append((option[1:] if option.startswith("@@") else option, None))
            continue
        path = option[1:]
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
        except OSError as e:
            fail(f"--vm-option {option}: cannot read the argument file {path}: {e.strerror}")
        except UnicodeDecodeError:
            fail(f"--vm-option {option}: the argument file {path} is not UTF-8 text")
        expanded += [(word, option) for word in argument_file_words(text)]
    return expanded


def vm_options(given):
    """The options as the VM takes them: argument files (@FILE) read as java
    reads them; java's two-word forms, given as one option with a space or as
    two, joined with '='; the java command's own forms of VM options (-noverify)
    as it gives them to the VM; an option that only the java command knows stops
    the bundle."""
    expanded = expand_argument_files(given)
    result, translated = [], []
    i = 0
    while i < len(expanded):
        option, source = expanded[i]
        i += 1
        if source is not None:
            if option.startswith("@"):
                fail(f"--vm-option {source} holds {option}: java reads no argument file named in another")
            if not option.startswith("-"):
                fail(f"--vm-option {source} holds {option}, which is no VM option: give the main class with "
                     "--main-class, the program's arguments with --argument")
            where = f"{option} (in {source[1:]})"
        else:
            where = option
        word, space, rest = option.partition(" ")
        for known, instead in JAVA_COMMAND_ONLY.items():
            if word == known:
                fail(f"--vm-option {where}: {known} is an option of the java command, not of the VM; {instead}")
        if word in ("-m", "--module") or word.startswith("--module="):
            fail(f"--vm-option {where}: the main module is not a VM option; give it with --module MODULE[/CLASS] "
                 "and the modules with --module-path")
        if word.startswith("-XshowSettings"):
            fail(f"--vm-option {where}: -XshowSettings is an option of the java command, not of the VM; leave it out")
        if word.startswith("-XXaltjvm="):
            fail(f"--vm-option {where}: -XXaltjvm= chooses the java command's VM library; the runtime has one VM")
        if word in TWO_WORD:
            if space:
                value = rest.strip()
            elif i < len(expanded):
                value = expanded[i][0]
                i += 1
            else:
                value = ""
            if not value:
                fail(f"--vm-option {where} needs a value, as in --vm-option '{option} VALUE'")
            option = f"{TWO_WORD[word]}={value}"
        else:
            vm_form = JAVA_COMMAND_FORMS.get(option)
            for prefix, instead in JAVA_COMMAND_PREFIXES.items():
                if option.startswith(prefix):
                    vm_form = instead + option[len(prefix):]
            if vm_form:
                translated.append(f"{option} as {vm_form}")
                option = vm_form
        result.append(option)
    if translated:
        note(f"the VM gets the java command's own forms of VM options as java gives them: {', '.join(translated)}")
    return result
