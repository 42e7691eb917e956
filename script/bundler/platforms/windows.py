"""What the Windows targets share: the GUI or console launcher of this
checkout's build for the target's machine, with the program's icon and version
information written in and signed where asked; the runtime of --runtime, checked
to be one for that machine, made by jlink from its jmods (or, without jmods,
copied as it is); the MSI and the zip."""

import os

from .. import exe, launcher, runtime
from ..messages import Failure, fail, not_a_windows_name
from ..supply import check_release, ship_whole
from ..tools import java_feature
from . import naming

__all__ = ["WINDOWS", "SUFFIX", "FORMATS", "LIBRARY_SEPARATOR", "JDK_TOOLS", "RUNS_HERE", "check", "default_name",
           "runtime_feature", "prepare_launcher", "make_runtime", "is_native_library", "install_service_launcher",
           "command_launcher"]

SERVICE_LAUNCHER = "launcher-windows-service.exe"

WINDOWS = True
SUFFIX = ".exe"
FORMATS = {"msi": "msi", "zip": "zip"}
LIBRARY_SEPARATOR = ";"
JDK_TOOLS = ["javac"]
RUNS_HERE = False


# What a Windows file name cannot hold (besides '/' and '\', refused for every target);
# in the MSI, '|' would part a short name from a long one, '"' end a command's quotes.
NOT_IN_NAMES = '<>:"|?*'


def check(options):
    if any(c in NOT_IN_NAMES for c in options.name):
        fail(not_a_windows_name(options.name, NOT_IN_NAMES))
    if options.train:
        fail("--train runs the application on this machine, which cannot run a Windows runtime")
    exe.check(options)
    for command in options.commands:
        kind = command_kind(options, command)
        if options.launcher and kind != options.console and not os.path.isfile(twin_launcher(options, kind)):
            fail(f"the added command {command.name} runs the {'console' if kind else 'GUI'} launcher, which is "
                 f"not beside --launcher {options.launcher}: no {twin_launcher(options, kind)}")
    if options.service and options.launcher and not os.path.isfile(service_launcher(options)):
        fail(f"--service runs the program through the service launcher, which is not beside --launcher "
             f"{options.launcher}: no {service_launcher(options)}")


def target_for(machine):
    """The Windows target for the PE machine, or "" where there is none."""
    return naming(lambda p: p.WINDOWS and p.MACHINE == machine)


def default_name(options):
    return "launcher-windows-console.exe" if options.console else "launcher-windows.exe"


def built_launcher(preset, options):
    """The launcher of this checkout's build for the preset, built where missing."""
    return launcher.built(preset, default_name(options))


def service_launcher(options):
    """The launcher in its service form: beside the launcher given, or of this checkout's build."""
    if options.launcher:
        return os.path.join(os.path.dirname(os.path.abspath(options.launcher)), SERVICE_LAUNCHER)
    return launcher.built(options.platform.NAME, SERVICE_LAUNCHER)


def install_service_launcher(options, work, folder, name):
    """The service launcher as `name` in the folder, with the program's resources and
    signature as the launcher has them."""
    private = os.path.join(work, "service")
    os.makedirs(private)
    launcher.install(prepare_launcher(options, None, private, service_launcher(options)), folder, name)


def command_kind(options, command):
    """Whether an added command runs the console launcher: as it asks, else as the main command does."""
    return options.console if command.console is None else command.console


def twin_launcher(options, console):
    """The console or GUI launcher of the kind that the main command does not run: beside
    the launcher given, or of this checkout's build."""
    name = "launcher-windows-console.exe" if console else "launcher-windows.exe"
    if options.launcher:
        return os.path.join(os.path.dirname(os.path.abspath(options.launcher)), name)
    return launcher.built(options.platform.NAME, name)


def command_launcher(options, work, command, name, shipped):
    """An added command's launcher: the main command's where it is of the same kind and
    carries no names; else its own kind, with the program's resources under its own
    file name (OriginalFilename, InternalName), signed where asked."""
    console = command_kind(options, command)
    if console == options.console and not exe.wants_resources(options):
        return shipped
    source = launcher.choose(options) if console == options.console else twin_launcher(options, console)
    private = os.path.join(work, "commands", command.name)
    os.makedirs(private)
    return prepare_launcher(options, None, private, source, name)


def runtime_feature(options, jdk):
    """The feature release of the runtime given, or None where its release file does not
    say; first of all, that it is a runtime for the target's machine, before a launcher is
    built or given its resources."""
    supply = options.supply
    if supply.home is not None:
        runtime.check_windows(supply.home, options.platform.MACHINE, target_for)
    if supply.jmods is not None:
        feature = supply.feature or java_feature(supply.home)
        check_release(options, feature)
        return feature
    try:
        return java_feature(supply.home)
    except Failure:  # a runtime without a release file is still shipped
        return None


def prepare_launcher(options, jdk, work, shipped, name=None):
    """The launcher with the program's resources and signature where asked, once it is
    known to be for the target's machine; `name` is its file name (the main command's
    by default)."""
    image = runtime.pe_image(shipped)
    if image is None or image[1]:
        fail(f"the launcher {shipped} is not a Windows program")
    if image[0] != options.platform.MACHINE:
        target = target_for(image[0])
        fail(f"the launcher {shipped} is built for {runtime.machine_name(image[0])}, not for "
             f"{runtime.machine_name(options.platform.MACHINE)}"
             + (f"; it is one for --target {target}" if target else ""))
    return exe.prepare(options, work, shipped, name)


def make_runtime(options, jdk, jars, shipped, jre, feature):
    """The runtime made by this machine's jlink (of the runtime's release) from the
    Windows JDK's jmods, or the runtime as it is where it has none."""
    if options.supply.jmods is None:
        ship_whole(options, jre)
        return
    runtime.make_linux(jdk, jars, options.add_modules, options.vm_options, jre, jmods=options.supply.jmods,
                       dump=False, program_modules=options.program_modules, content_jars=options.content_jars,
                       read_jars=options.module_jars,
                       strip_java_debug=options.strip_java_debug)


def is_native_library(name):
    return name.lower().endswith(".dll")
