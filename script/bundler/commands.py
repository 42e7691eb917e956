"""Further commands (--add-launcher NAME=CLASS): each a launcher of its own in
commands/NAME/ with a config.json that names the application folder two levels
up ("appFolder"), so that it runs on the folder's jars, runtime and VM options,
and a start-up archive trained by the main command serves it too."""

import json
import os
import re

from . import jars as jarlib
from . import launcher
from .messages import fail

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


def install(options, shipped, stage):
    for command in options.commands:
        folder = os.path.join(stage, FOLDER, command.name)
        os.makedirs(folder)
        launcher.install(shipped, folder, file_name(options, command))


def config(main, options, command):
    """The command's config.json: the main command's, started at its own class, with
    its own arguments in place of the main command's fixed and default ones, and without
    its splash screen (java shows one for -jar, the main command's start) or its update
    check (the main command's finds the one MSI for all of them)."""
    derived = {"appFolder": "../.."}
    derived.update((k, v) for k, v in main.items() if k not in ("arguments", "defaultArguments", "splash", "update"))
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
