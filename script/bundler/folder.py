"""The application folder: made beside its place and renamed into it at the
end, so that there is never a half-made folder there."""

import errno
import json
import os
import shutil
import tempfile

from . import jars as jarlib
from . import commands, launcher, modules, package, path_jar, runtime, training, vm_check
from .messages import fail, say
from .tools import find_jdk

# Names at the top of the folder that belong to the launcher and the runtime.
RESERVED = ("config.json", "jre", path_jar.PATH_JAR, modules.FOLDER, "trained", "app.aot")


def write_config(folder, start, vm_args, launch_report):
    """config.json: `start`, the keys that say what runs, and the VM options."""
    config = dict(start, vmArgs=vm_args)
    if not launch_report:
        config["launchReport"] = False
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f, indent=2)
        f.write("\n")


def service_name(options):
    """The service launcher's name in a Windows folder."""
    return options.package_name + "-service.exe"


def reserved(options):
    """The names at the top of the folder that the launcher, the runtime, the
    further commands and a Windows service's launcher take."""
    return (RESERVED + ((commands.FOLDER,) if options.commands else ())
            + ((service_name(options),) if options.service and options.platform.WINDOWS else ()))


def content_names(options):
    """The names the --app-content paths take in the folder, and what copying
    each means, worked out before the folder is made so that a fault stops the
    bundle early."""
    names = []
    options.content_plan = []
    for path in options.app_content:
        if not os.path.lexists(path):
            fail(f"no file or folder at {path} (--app-content)")
        name = os.path.basename(os.path.normpath(path))
        taken = [options.name, *reserved(options), *names]
        if name.lower() in (t.lower() for t in taken):
            fail(f"--app-content {path}: the folder already has {name}; rename it")
        names.append(name)
        options.content_plan += content_plan(path, name)
    return names


def content_plan(path, name):
    """The steps that copy PATH to NAME: ("dir", to), ("file", source, to) and
    ("link", text, to), with '/' in every to.

    A link whose target lies inside PATH stays a link (made relative, so that it
    still points inside wherever the folder goes). A link that leads out of PATH
    (Debian's data folders link into /usr/share) is replaced by what it points
    to, since the user's machine need not have it; a link that leads nowhere is
    kept as it is, as the program sees nothing there either way."""
    source = os.path.realpath(path)
    check_link(path, path)
    steps = []

    def inside(target, folder):
        return target == folder or target.startswith(folder.rstrip("/") + "/")

    def visit(real, to, followed):
        if not os.path.isdir(real):
            steps.append(("file", real, to))
            return
        steps.append(("dir", to))
        try:
            entries = sorted(os.listdir(real))
        except OSError as e:
            fail(f"cannot read {real} (--app-content {path}): {e.strerror}")
        for entry in entries:
            here = os.path.join(real, entry)
            if not os.path.islink(here):
                visit(here, f"{to}/{entry}", followed)
                continue
            check_link(here, path)
            target = os.path.realpath(here)
            if not os.path.exists(target):
                steps.append(("link", os.readlink(here), f"{to}/{entry}"))
            elif inside(target, source) and not followed:
                steps.append(("link", os.path.relpath(target, real), f"{to}/{entry}"))
            else:
                if any(inside(f, target) for f in followed + [real]):
                    fail(f"--app-content {path}: the link {here} leads back to a folder that contains it")
                visit(target, f"{to}/{entry}", followed + [real])

    visit(source, name, [])
    return steps


def check_link(link, given):
    try:
        os.stat(link)
    except OSError as e:
        if e.errno == errno.ELOOP:
            fail(f"--app-content {given}: the link {link} leads round in a loop")


def copy_content(options, stage):
    for step in options.content_plan:
        to = os.path.join(stage, *step[-1].split("/"))
        if step[0] == "dir":
            os.makedirs(to)
        elif step[0] == "file":
            shutil.copy2(step[1], to)
        else:
            os.symlink(step[1], to)


def library_path(stage, platform):
    """The option that makes the folder's own native libraries the only ones found
    by name: the runtime's default path names the build machine's system folders
    (Debian's JDK adds /usr/lib/jni), which the user's machine may not have."""
    folders = set()
    for top, dirs, files in os.walk(stage):
        if top == stage and "jre" in dirs:
            dirs.remove("jre")
        for name in files:
            if platform.is_native_library(name):
                relative = os.path.relpath(top, stage)
                folders.add("" if relative == "." else "/" + relative.replace(os.sep, "/"))
    entries = [f"$APPDIR{f}" for f in sorted(folders)] or ["$APPDIR"]
    return "-Djava.library.path=" + platform.LIBRARY_SEPARATOR.join(entries)


class Plan:
    """What the folder's config.json will hold."""

    def __init__(self, start, vm_args, feature, separator):
        self.start = start
        self.vm_args = vm_args
        self.feature = feature
        self.separator = separator

    def checked_options(self):
        """The VM options as the launcher gives them, where they need the program:
        a modular program's module path (its modules may be named by --add-modules)."""
        paths = self.start.get("modulePath")
        if not paths:
            return self.vm_args
        return ["--module-path=" + self.separator.join(f"$APPDIR/{p}" for p in paths)] + self.vm_args


def assemble(options, work, stage):
    platform = options.platform
    jdk = find_jdk(options.jdk, platform.JDK_TOOLS)
    feature = platform.runtime_feature(options, jdk)
    if options.train and feature < 13:
        fail(f"--train needs a JDK of release 13 or later (dynamic class-data archives); {jdk} is {feature}")
    if options.user_archive and platform.RUNS_HERE and feature < 13:
        fail(f"--user-archive needs a JDK of release 13 or later (dynamic class-data archives); {jdk} is {feature}")
    jars = jarlib.collect(options.jar, options.class_path, options.verbose)
    module_jars, options.program_modules = [], None
    if options.module:
        module_jars = modules.collect(options.module_path)
        options.program_modules = modules.runtime_modules(jdk, module_jars, options.module, options.vm_options)
        main_class = None
    else:
        main_class = jarlib.main_class(options.main_class, options.jar)
        jarlib.check_main_class(jars, main_class)
    commands.check_classes(options, jars)
    names = content_names(options)
    jarlib.place(jars, [options.name, *reserved(options), *names])
    shipped = platform.prepare_launcher(options, jdk, work, launcher.choose(options))
    jre = os.path.join(stage, "jre")
    # jdeps reads the automatic modules too: they name no module they need.
    platform.make_runtime(options, jdk, jars + modules.automatic(module_jars), shipped, jre, feature)

    launcher.install(shipped, stage, options.name)
    commands.install(options, shipped, stage)
    if options.service and platform.WINDOWS:
        platform.install_service_launcher(options, work, stage, service_name(options))
    # Times kept: a class-data archive holds the jars' modification times.
    for jar in jars + module_jars:
        target = os.path.join(stage, *jar.place.split("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(jar.source, target)
    copy_content(options, stage)

    vm_args = [library_path(stage, platform)]
    if options.jar:
        vm_args += jarlib.manifest_vm_options(options.jar, feature, runtime.module_packages(
            jre, platform.RUNS_HERE, platform.emulator() if platform.RUNS_HERE else []))
    named = [j.place for j in jars]
    if options.program_path_argument:
        # The launcher's own start, program path first: "jar" names one jar.
        if len(named) == 1:
            start = {"jar": named[0]}
        else:
            path_jar.write_jar(os.path.join(stage, path_jar.PATH_JAR), named)
            start = {"jar": path_jar.PATH_JAR}
        start["mainClass"] = main_class.replace(".", "/")
    else:
        # The launcher runs main as java does. Every jar is on the class path, each
        # after the jars its manifest names: so every class comes from the folder,
        # never from a jar that a manifest names by an absolute path outside it.
        start = {"classPath": named} if named else {}
        if options.module:
            start.update(modulePath=[j.place for j in module_jars], mainModule=options.module)
        else:
            start["mainClass"] = main_class
        if options.arguments:
            start["arguments"] = options.arguments
        if options.default_arguments:
            start["defaultArguments"] = options.default_arguments
    vm_args += options.vm_options
    # No archive of the bundle's own serves a folder that this machine cannot run (Windows):
    # the program's first run on each user's machine writes one.
    if not platform.RUNS_HERE or options.user_archive:
        vm_args += training.user_archive_options(feature, platform.WINDOWS)
    return Plan(start, vm_args, feature, platform.LIBRARY_SEPARATOR)


def bundle(options):
    output = os.path.abspath(options.output)
    if os.path.lexists(output) and (not os.path.isdir(output) or os.listdir(output)):
        fail(f"the output folder {options.output} exists and is not empty")
    parent = os.path.dirname(output)
    os.makedirs(parent, exist_ok=True)
    # Made beside its place and renamed at the end: never a half-made folder there.
    stage = tempfile.mkdtemp(prefix=f".{os.path.basename(output)}.bundle-", dir=parent)
    umask = os.umask(0)
    os.umask(umask)
    os.chmod(stage, 0o777 & ~umask)
    work = tempfile.mkdtemp(prefix="bundle-")
    was_empty_folder = os.path.isdir(output)
    try:
        plan = assemble(options, work, stage)
        vm_check.check(options, stage, work, plan.checked_options(), plan.feature)
        write_config(stage, plan.start, plan.vm_args, options.launch_report)
        commands.write_configs(stage, options)
        if was_empty_folder:
            os.rmdir(output)
        os.rename(stage, output)
    finally:
        shutil.rmtree(stage, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)
    try:
        if options.train:
            package.before_training(output, options, plan.feature)
            # At its final place: the archive records the class path the launcher gives there.
            use = training.train(output, options, plan.feature, lambda extra: write_config(
                output, plan.start, plan.vm_args + extra, options.launch_report),
                output + ".training")
            write_config(output, plan.start, plan.vm_args + use, options.launch_report)
            # The added commands run on the same jars with the same options: the main
            # command's archive serves them too.
            commands.write_configs(output, options)
        package.make(output, options)
    except BaseException:
        # Neither a folder nor a package is left half-made, nor the log of its training.
        shutil.rmtree(output, ignore_errors=True)
        training.discard_logs()
        if was_empty_folder:
            os.makedirs(output, exist_ok=True)
        raise
    say(f"application folder: {options.output} (start it with {os.path.join(options.output, options.name)})")
    return output
