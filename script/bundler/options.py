"""The command line, and the VM options as the VM takes them."""

import difflib
import sys

from . import platforms
from .messages import fail, note

USAGE = """\
usage: script/bundle --jar JAR [--main-class CLASS] --output DIR [options] [--train [-- ARGS...]]
       script/bundle --module MODULE[/CLASS] --module-path PATH --output DIR [options] [...]

  --jar JAR                the application's main jar
  --main-class CLASS       the class whose main method runs (app.Main or app/Main); default: the
                           main jar's Main-Class
  --module MODULE[/CLASS]  run a modular program as java -m does; default class: the module's own
  --module-path PATH       a modular jar, or a folder of them, for --module (repeatable)
  --argument ARG           an argument given to main before the user's, always (repeatable)
  --default-argument ARG   an argument given to main when the user gives none (repeatable)
  --add-launcher NAME=CLASS
                           a further command NAME that runs CLASS's main (NAME=MODULE/CLASS for
                           a modular program) on the same jars and runtime (repeatable)
  --add-launcher-argument NAME=ARG
                           an argument given to the added command NAME's main before the
                           user's, always (repeatable)
  --output DIR             the application folder to make (must not exist, or be empty)
  --class-path JAR         a further jar of the application (repeatable)
  --app-content PATH       a file or folder to copy into the application folder (repeatable)
  --program-path-argument  give the program the launcher's own path as its first argument
  --vm-option OPT          a VM option for config.json "vmArgs" (repeatable); java's two-word
                           forms (--add-opens X) are taken too
  --add-modules LIST       modules to add to those jdeps finds (comma-separated, repeatable)
  --name NAME              the launcher's file name (default: launcher-linux, launcher-windows.exe)
  --launch-report          keep the launcher's launch report on standard output
  --jdk DIR                the JDK that supplies javac, jlink and jdeps (default: the one javac belongs to)
  --launcher FILE          the launcher to copy (default: build/portable/launcher-linux,
                           build/portable-aarch64/launcher-linux, or the one in build/windows-x86 or
                           build/windows-x64, built if missing)
  --train                  run the application once, with ARGS, from the current folder, and keep
                           a start-up archive of what it loaded
  --user-archive           keep the start-up archive in each user's cache, written by the program's
                           first run there (without --train; Windows targets and the .tar.gz of
                           JDK 13-23 do so anyway)
  --target TARGET          linux-x64 (default), linux-arm64, windows-x64 or windows-x86
  --runtime DIR            for windows-x64 and windows-x86: the Windows Java runtime to ship, of the
                           target's bitness (bin/server/jvm.dll an x86-64 or a 32-bit x86 DLL);
                           for linux-arm64: the aarch64 JDK, with its jmods, that --jdk's jlink
                           (same release) makes the runtime from; its java runs under
                           qemu-aarch64-static, with the arm64 libraries at QEMU_LD_PREFIX
  --verbose                say more (the manifest jars that are not there)

The program's identity, and packages (written beside the folder):
  --package FORMAT         deb, rpm, tar.gz (Linux); msi, zip (Windows) (repeatable)
  --app-version VERSION    the program's version (default: 1.0.0)
  --vendor NAME            who ships it
  --description TEXT       one line that says what it is
  --icon FILE              the program's icon (PNG, or .ico for Windows)
  --desktop                a desktop program: a menu entry / Start-menu shortcut
  --category NAME          linux-x64, with --desktop: the menu entry's freedesktop main category
                           (repeatable; default: Utility)
  --file-association EXT=MIME[,DESCRIPTION]
                           with --desktop: files named *.EXT, of the type MIME, open with the
                           program (repeatable)
  --service                linux-x64 deb/rpm: run the program as a system service (systemd)
  --service-argument ARG   an argument of the service's command line (repeatable)
  --console                Windows: ship the console launcher (launcher-windows-console.exe)
  --sign-cert PEM          Windows: sign the exe and the MSI with this certificate ...
  --sign-key PEM           ... and this key (osslsigncode, SHA-256)
  --timestamp-url URL      Windows: the timestamp server handed to osslsigncode

Training:
  --train-seconds N        end the training run after N seconds as a user closing it would
  --train-input FILE       the training run's standard input
  --train-status LIST      the exit statuses of the training run that count as success (default: 0)
"""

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
                      "-noclassgc": "-Xnoclassgc"}
JAVA_COMMAND_PREFIXES = {"-ss": "-Xss", "-ms": "-Xms", "-mx": "-Xmx"}


class Options:
    def __init__(self):
        self.jar = None
        self.main_class = None
        self.module = None
        self.program_modules = None  # the JDK modules of a modular program's graph, once found
        self.module_path = []
        self.arguments = []
        self.default_arguments = []
        self.add_launchers = []
        self.add_launcher_arguments = []
        self.commands = []
        self.output = None
        self.class_path = []
        self.app_content = []
        self.program_path_argument = False
        self.vm_options = []
        self.add_modules = []
        self.name = None
        self.launch_report = False
        self.jdk = None
        self.launcher = None
        self.train = False
        self.user_archive = False
        self.train_args = None
        self.target = "linux-x64"
        self.runtime = None
        self.verbose = False
        self.packages = []
        self.app_version = "1.0.0"
        self.vendor = None
        self.description = None
        self.icon = None
        self.desktop = False
        self.console = False
        self.sign_cert = None
        self.sign_key = None
        self.timestamp_url = None
        self.train_seconds = None
        self.train_input = None
        self.train_status = "0"
        self.categories = []
        self.file_associations = []
        self.service = False
        self.service_arguments = []
        self.strip_java_debug = False
        self.given = set()  # the valued options given, by attribute name

    @property
    def platform(self):
        """The target's module (see platforms/__init__.py)."""
        return platforms.get(self.target)

    @property
    def package_name(self):
        """The name packages install the program under: the launcher's, without .exe."""
        suffix = self.platform.SUFFIX
        return self.name[:-len(suffix)] if suffix and self.name.lower().endswith(suffix) else self.name


FLAGS = {"--train": "train", "--program-path-argument": "program_path_argument",
         "--launch-report": "launch_report", "--verbose": "verbose", "--desktop": "desktop",
         "--console": "console", "--service": "service",
         "--user-archive": "user_archive"}
VALUED = {"--jar": "jar", "--main-class": "main_class", "--module": "module", "--output": "output", "--name": "name",
          "--jdk": "jdk", "--launcher": "launcher", "--target": "target", "--runtime": "runtime",
          "--app-version": "app_version", "--vendor": "vendor", "--description": "description", "--icon": "icon",
          "--sign-cert": "sign_cert", "--sign-key": "sign_key", "--timestamp-url": "timestamp_url",
          "--train-seconds": "train_seconds", "--train-input": "train_input", "--train-status": "train_status"}
REPEATED = {"--class-path": "class_path", "--vm-option": "vm_options", "--add-modules": "add_modules",
            "--app-content": "app_content", "--package": "packages", "--category": "categories",
            "--file-association": "file_associations", "--service-argument": "service_arguments",
            "--module-path": "module_path", "--argument": "arguments", "--default-argument": "default_arguments",
            "--add-launcher": "add_launchers", "--add-launcher-argument": "add_launcher_arguments"}


def parse_args(argv):
    if not argv:
        # Run with nothing: what it takes.
        sys.stderr.write(USAGE)
        fail("--jar and --output are required")
    options = Options()
    i = 0
    while i < len(argv):
        arg = argv[i]
        i += 1
        if arg == "--":
            options.train_args = argv[i:]
            break
        if arg in ("-h", "--help"):
            sys.stdout.write(USAGE)
            sys.exit(0)
        if arg in FLAGS:
            setattr(options, FLAGS[arg], True)
            continue
        name, has_value, value = arg.partition("=")
        if name not in VALUED and name not in REPEATED:
            fail(unknown(arg, name))
        if not has_value:
            # VM options start with '-', so a value is whatever follows.
            if i >= len(argv):
                fail(f"{name} needs a value")
            value = argv[i]
            i += 1
        if name in VALUED:
            setattr(options, VALUED[name], value)
            options.given.add(VALUED[name])
        else:
            getattr(options, REPEATED[name]).append(value)
    check(options)
    return options


def unknown(arg, name):
    """One line for an argument the bundle does not know, with the nearest option it knows."""
    if name in FLAGS:
        return f"{name} takes no value: {arg}"
    if not arg.startswith("-"):
        return f"unexpected argument {arg}: the bundle takes options only (the training run's arguments go after --)"
    if arg.startswith(("-D", "-X", "-javaagent:", "-ea", "-da")):
        return f"unknown option {arg}: a VM option goes in --vm-option, as in --vm-option {arg}"
    known = [*FLAGS, *VALUED, *REPEATED, "--help"]
    nearest = difflib.get_close_matches(name, known, n=1, cutoff=0.6)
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
    if options.runtime and not platform.RUNTIME:
        fail(f"--runtime is for --target {platforms.naming(lambda p: p.RUNTIME)}; "
             f"for {options.target} the runtime is made by jlink")
    if options.user_archive and options.train:
        fail("--user-archive leaves the training to the program's first run on each user's machine; "
             "--train trains the folder here: give one of them")
    if options.name is None:
        options.name = platform.default_name(options)
    elif platform.SUFFIX and not options.name.lower().endswith(platform.SUFFIX):
        options.name += platform.SUFFIX
    if options.name in ("", ".", "..") or "/" in options.name or "\\" in options.name:
        fail(f"--name must be a plain file name: {options.name}")
    options.vm_options = vm_options(options.vm_options)
    from . import commands, package, training  # the formats each target makes; the training run's options

    commands.check(options)
    training.check(options)
    package.check(options)
    platform.check(options)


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
    elif options.module_path:
        fail("--module-path is for --module, the program's main module")
    if options.program_path_argument and (options.module or options.arguments or options.default_arguments):
        fail("--program-path-argument is for programs written for this launcher, which gives them its path "
             "first; --module, --argument and --default-argument are for programs run as java runs them")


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
        if word.startswith("-splash:"):
            fail(f"--vm-option {where}: a splash screen is shown by the java command, not by the VM; "
                 "show one from the program")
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
