"""Further commands (--add-launcher NAME=CLASS): each a launcher of its own in
commands/NAME/ with a config.json that names the application folder two levels
up ("appFolder"), so that it runs on the folder's jars, runtime and VM options
(or VM options of its own, --add-launcher-vm-option), and a start-up archive
trained by the main command serves it too."""

import json
import os
import re

from . import jars as jarlib
from . import launcher
from .messages import fail
from .options import vm_options

FOLDER = "commands"
NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._+-]*")
CLASS = re.compile(r"[A-Za-z_$][\w$]*([./][A-Za-z_$][\w$]*)*")
MODULE = re.compile(r"[A-Za-z_$][\w$]*(\.[A-Za-z_$][\w$]*)*")


class Command:
    def __init__(self, name, module, main_class):
        self.name = name
        self.module = module  # None: the main command's module, or the class path
        self.main_class = main_class  # dotted
        self.arguments = []  # given to main before the user's, always
        self.vm_options = None  # its own, in place of the main command's --vm-option ones, once any is given
        self.console = None  # Windows: the console (True) or GUI (False) launcher, where not the main command's


def check(options):
    """NAME=CLASS or NAME=MODULE/CLASS, each name once, none the program's own."""
    commands = []
    for text in options.add_launchers:
        name, equals, started = text.partition("=")
        module, slash, main_class = started.rpartition("/") if "/" in started and options.module else \
            ("", "", started)
        if not equals or not NAME.fullmatch(name) or not CLASS.fullmatch(main_class) or \
                (slash and not MODULE.fullmatch(module)):
            fail(f"--add-launcher {text}: give NAME=CLASS (NAME=MODULE/CLASS for a modular program), "
                 "as in shell=org.h2.tools.Shell")
        if name.lower() in (c.name.lower() for c in commands):
            fail(f"--add-launcher {text}: there is a command {name} already")
        main_name = os.path.splitext(options.name)[0] if options.platform.WINDOWS else options.name
        if name.lower() in (main_name.lower(), options.package_name.lower()):
            fail(f"--add-launcher {text}: {name} is the program's own command")
        commands.append(Command(name, module or None, main_class.replace("/", ".") if not slash else main_class))
    by_name = {c.name: c for c in commands}
    for text in options.add_launcher_arguments:
        name, equals, argument = text.partition("=")
        if not equals or name not in by_name:
            fail(f"--add-launcher-argument {text}: give NAME=ARG, NAME one of the --add-launcher commands")
        if options.program_path_argument:
            fail("--add-launcher-argument is for programs run as java runs them, not with --program-path-argument")
        by_name[name].arguments.append(argument)
    own = {}
    for text in options.add_launcher_vm_options:
        name, equals, option = text.partition("=")
        if not equals or name not in by_name or not option:
            fail(f"--add-launcher-vm-option {text}: give NAME=OPT, NAME one of the --add-launcher commands")
        own.setdefault(name, []).append(option)
    for name, given in own.items():
        by_name[name].vm_options = vm_options(given)
    for flag, console in (("--add-launcher-console", True), ("--add-launcher-gui", False)):
        for name in getattr(options, flag[2:].replace("-", "_")):
            if name not in by_name:
                fail(f"{flag} {name}: give NAME, one of the --add-launcher commands")
            if not options.platform.WINDOWS:
                fail(f"{flag} is for the Windows targets; launcher-linux is a console program")
            if by_name[name].console not in (None, console):
                fail(f"{name} is given both --add-launcher-console and --add-launcher-gui: give one")
            by_name[name].console = console
    options.commands = commands


def check_classes(options, jars):
    """Each added command's class is in the jars (a modular program's are checked by
    the java start, as the main class is)."""
    for command in options.commands:
        if not options.module:
            jarlib.check_main_class(jars, command.main_class)


def file_name(options, command):
    return command.name + options.platform.SUFFIX


def place(options, command):
    """The command's launcher, relative to the folder, with '/'."""
    return f"{FOLDER}/{command.name}/{file_name(options, command)}"


def install(options, shipped, stage, work):
    """Each command's launcher: the main command's, or one of its own where the
    target has one (Windows: its console or GUI kind, its file name in its resources)."""
    own = getattr(options.platform, "command_launcher", None)
    for command in options.commands:
        folder = os.path.join(stage, FOLDER, command.name)
        os.makedirs(folder)
        source = own(options, work, command, file_name(options, command), shipped) if own else shipped
        launcher.install(source, folder, file_name(options, command))


def own_vm_args(vm_args, options, command):
    """The command's VM options: the main command's, with its own in place of those
    --vm-option gave, where it has any; those of the jars' manifests, the runtime's
    and the start-up archive's stay shared."""
    if command.vm_options is None:
        return vm_args
    at, given = options.vm_options_at, options.vm_options
    if vm_args[at:at + len(given)] != given:
        raise AssertionError(f"the folder's VM options do not hold --vm-option's at {at}")
    return vm_args[:at] + command.vm_options + vm_args[at + len(given):]


def config(main, options, command):
    """The command's config.json: the main command's, started at its own class, with
    its own arguments in place of the main command's fixed and default ones, and without
    its splash screen (java shows one for -jar, the main command's start) or its update
    check (the main command's finds the one MSI for all of them)."""
    derived = {"appFolder": "../.."}
    derived.update((k, v) for k, v in main.items() if k not in ("arguments", "defaultArguments", "splash", "update"))
    if "vmArgs" in main:
        derived["vmArgs"] = own_vm_args(main["vmArgs"], options, command)
    if command.arguments:
        derived["arguments"] = command.arguments
    if "mainModule" in main:
        module = command.module or main["mainModule"].partition("/")[0]
        derived["mainModule"] = f"{module}/{command.main_class}"
    elif "jar" in main and "classPath" not in main:
        derived["mainClass"] = command.main_class.replace(".", "/")  # the launcher's own start
    else:
        derived["mainClass"] = command.main_class
    return derived


def write_configs(folder, options):
    """Each added command's config.json, from the folder's as it stands."""
    if not options.commands:
        return
    with open(os.path.join(folder, "config.json")) as f:
        main = json.load(f)
    for command in options.commands:
        with open(os.path.join(folder, FOLDER, command.name, "config.json"), "w") as f:
            json.dump(config(main, options, command), f, indent=2)
            f.write("\n")
