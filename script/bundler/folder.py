"""The application folder: made beside its place and renamed into it at the
end, so that there is never a half-made folder there."""

import errno
import json
import os
import shutil
import stat
import tempfile
import zipfile

from . import jars as jarlib
from . import (commands, content, launcher, modes, modules, package, path_jar, runtime, scratch, splash, supply,
               training, update, vm_check)
from .messages import fail, not_a_file, note, output_link, say, tell
from .tools import find_jdk

# Names at the top of the folder that belong to the launcher and the runtime.
RESERVED = ("config.json", "jre", path_jar.PATH_JAR, modules.FOLDER, "trained", "app.aot")


def write_config(folder, start, vm_args, launch_report, update_check=None):
    """config.json: `start`, the keys that say what runs, and the VM options."""
    config = dict(start, vmArgs=vm_args)
    if not launch_report:
        config["launchReport"] = False
    if update_check:
        config["update"] = update_check
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f, indent=2)
        f.write("\n")


def service_name(options):
    """The service launcher's name in a Windows folder."""
    return options.package_name + "-service.exe"


def reserved(options):
    """The names at the top of the folder that the launcher, the runtime, the
    further commands, the splash screen and a Windows service's launcher take."""
    return (RESERVED + ((commands.FOLDER,) if options.commands else ())
            + tuple(options.splash.names if options.splash else ())
            + ((service_name(options),) if options.service and options.platform.WINDOWS else ()))


def content_names(options):
    """The names the --app-content paths take in the folder, and what copying
    each means, worked out before the folder is made so that a fault stops the
    bundle early."""
    names = []
    options.content_plan = []
    given = [os.path.realpath(content.item(text)[0]) for text in options.app_content]
    made = set()  # the folders made above a SRC=NAME's NAME
    for text in options.app_content:
        path, name = content.item(text)
        if not os.path.lexists(path):
            fail(f"no file or folder at {path} (--app-content)")
        check_link(path, path)
        if not os.path.exists(path):
            fail(f"--app-content {path}: the link leads nowhere ({os.readlink(path)})")
        taken = [t.lower() for t in (options.name, *reserved(options))]
        lower = name.lower()
        clash = content.top(name) if content.top(lower) in taken else next(
            (n for n in names if lower == n.lower() or lower.startswith(n.lower() + "/")
             or n.lower().startswith(lower + "/")), None)
        if clash is not None:
            fail(f"--app-content {text}: the folder already has {clash}; rename it, or give it a place of its "
                 f"own with --app-content {path}=NAME")
        names.append(name)
        parents = name.split("/")[:-1]
        for depth in range(1, len(parents) + 1):
            above = "/".join(parents[:depth])
            if above.lower() not in made:
                made.add(above.lower())
                options.content_plan.append(("dir", above))
        options.content_plan += content_plan(path, name, given)
    return names


def inside(target, folder):
    return target == folder or target.startswith(folder.rstrip("/") + "/")


def content_plan(path, name, given):
    """The steps that copy PATH to NAME: ("dir", to), ("file", source, to) and
    ("link", text, to), with '/' in every to. GIVEN: the real paths of every
    --app-content.

    A link whose target lies inside PATH stays a link (made relative, so that it
    still points inside wherever the folder goes). A link that leads out of PATH
    (Debian's data folders link into /usr/share) is replaced by what it points
    to, since the user's machine need not have it; where that lies outside every
    given path, a note names it, as the bundle would copy whatever the link names.
    A link that leads nowhere is left out, with one note: shipped, it would lead
    out of the folder once installed, and the bundle's own reading of the folder
    (jars, training) would trip over it. Devices, pipes and sockets stop the bundle."""
    source = os.path.realpath(path)
    steps = []
    dangling = []
    root_only = []

    def visit(real, to, followed, shown):
        try:
            found = os.stat(real)
        except OSError as e:
            fail(f"cannot read {shown} (--app-content {path}): {e.strerror}")
        kind = modes.not_a_file_kind(found.st_mode)
        if kind:
            what = shown if shown == real else f"{shown} (a link to {real})"
            fail(not_a_file("--app-content", path, what, kind))
        if not stat.S_ISDIR(found.st_mode):
            if modes.only_root_reads(found):
                root_only.append(modes.described(real))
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
                visit(here, f"{to}/{entry}", followed, here)
                continue
            check_link(here, path)
            target = os.path.realpath(here)
            if not os.path.exists(target):
                dangling.append(f"{to}/{entry} -> {os.readlink(here)}")
            elif inside(target, source) and not followed:
                steps.append(("link", os.path.relpath(target, real), f"{to}/{entry}"))
            else:
                if any(inside(f, target) for f in followed + [real]):
                    fail(f"--app-content {path}: the link {here} leads back to a folder that contains it")
                if not any(inside(target, g) for g in given):
                    note(f"--app-content {path}: the link {here} leads out of the given folders, to {target}; "
                         f"{'its files are' if os.path.isdir(target) else 'it is'} copied from there")
                visit(target, f"{to}/{entry}", followed + [real], here)

    visit(source, name, [], path)
    if dangling:
        shown = ", ".join(dangling[:5]) + (f" and {len(dangling) - 5} more" if len(dangling) > 5 else "")
        note(f"--app-content {path}: {len(dangling)} link{'s' if len(dangling) > 1 else ''} that lead"
             f"{'' if len(dangling) > 1 else 's'} nowhere, left out: {shown}")
    if root_only:
        shown = ", ".join(root_only[:10]) + (f" and {len(root_only) - 10} more" if len(root_only) > 10 else "")
        many = len(root_only) > 1
        note(f"--app-content {path}: {len(root_only)} file{'s' if many else ''} that only root may read here, "
             f"bundled with mode 0644 for every user where {'they are' if many else 'it is'} installed: {shown}")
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
            os.chmod(to, modes.FOLDER)
        elif step[0] == "file":
            modes.copy(step[1], to)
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
    jdk = supply.resolve(options, find_jdk(options.jdk, platform.JDK_TOOLS))
    feature = platform.runtime_feature(options, jdk)
    if options.train and feature < 13:
        fail(f"--train needs a JDK of release 13 or later (dynamic class-data archives); {jdk} is {feature}")
    if options.user_archive and platform.RUNS_HERE and feature < 13:
        fail(f"--user-archive needs a JDK of release 13 or later (dynamic class-data archives); {jdk} is {feature}")
    jars = jarlib.collect(options.jar, options.class_path, options.verbose)
    module_jars, options.program_modules = [], None
    path_roots = []
    if options.module:
        module_jars = modules.collect(options.module_path)
        options.program_modules = modules.runtime_modules(jdk, module_jars, options.module, options.vm_options)
        main_class = None
    else:
        if options.module_path:
            # As java -cp JARS --module-path PATH --add-modules M runs it: M and what it
            # needs from the path are resolved at start; the JDK's modules go into the runtime.
            module_jars = modules.collect(options.module_path)
            path_roots, options.add_modules = modules.class_path_roots(jdk, module_jars, options.add_modules,
                                                                       options.vm_options)
            path_options = [f"--add-modules={','.join(path_roots)}"] if path_roots else []
            options.program_modules = modules.runtime_modules(jdk, module_jars, None,
                                                              path_options + options.vm_options)
        main_class = jarlib.main_class(options.main_class, options.jar)
        jarlib.check_main_class(jars, main_class)
    commands.check_classes(options, jars)
    splash.from_manifest(options)
    if options.splash:
        # The library that shows it, and the program's SplashScreen.
        options.add_modules = options.add_modules + ["java.desktop"]
        splash.check_runtime(options)
    names = content_names(options)
    sources = [content.item(text)[0] for text in options.app_content]
    jarlib.place(jarlib.place_in_content(jars, list(zip(sources, names))),
                 [options.name, *reserved(options), *(content.top(n) for n in names)])
    # A module-path jar inside --app-content (JRuby's lib/jruby.jar) is shipped once, at
    # its place there; the others go to mods/.
    jarlib.place_in_content(module_jars, list(zip(sources, names)))
    options.module_jars = module_jars
    shipped = platform.prepare_launcher(options, jdk, work, launcher.choose(options))
    jre = os.path.join(stage, "jre")
    # jdeps reads the jars of --app-content too: a program loads jars from its own folders
    # (plugins, a build tool's libraries) and needs their modules as much as its own.
    automatic = modules.automatic(module_jars)
    given = {os.path.realpath(j.source) for j in jars + automatic}
    options.content_jars = [jarlib.Jar(step[1]) for step in options.content_plan
                            if step[0] == "file" and step[1].endswith(".jar") and step[1] not in given
                            and zipfile.is_zipfile(step[1])]
    # And the automatic modules: they name no module they need.
    platform.make_runtime(options, jdk, jars + automatic, shipped, jre, feature)

    launcher.install(shipped, stage, options.name)
    commands.install(options, shipped, stage, work)
    if options.service and platform.WINDOWS:
        platform.install_service_launcher(options, work, stage, service_name(options))
    # Times kept: a class-data archive holds the jars' modification times.
    for jar in jars + module_jars:
        if jar.in_content:
            continue  # copied with its folder below
        target = os.path.join(stage, *jar.place.split("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if jar.folder:
            modes.copy_tree(jar.source, target)
        else:
            modes.copy(jar.source, target, modes.DATA)  # on the class path whatever its name
    for source, place in modules.native_libraries(options.module_path, platform.is_native_library):
        modes.copy(source, os.path.join(stage, *place.split("/")))
    copy_content(options, stage)
    splash.copy(options, stage)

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
            # A Class-Path URL names a folder with a final '/'.
            path_jar.write_jar(os.path.join(stage, path_jar.PATH_JAR),
                               [j.place + ("/" if j.folder else "") for j in jars])
            start = {"jar": path_jar.PATH_JAR}
        start["mainClass"] = main_class.replace(".", "/")
    else:
        # The launcher runs main as java does. Every jar is on the class path, each
        # after the jars its manifest names: so every class comes from the folder,
        # never from a jar that a manifest names by an absolute path outside it.
        start = {"classPath": named} if named else {}
        if module_jars:
            start["modulePath"] = [j.place for j in module_jars]
        if options.module:
            start["mainModule"] = options.module
        else:
            start["mainClass"] = main_class
        if options.arguments:
            start["arguments"] = options.arguments
        if options.default_arguments:
            start["defaultArguments"] = options.default_arguments
    if options.splash:
        start["splash"] = options.splash.config
    if path_roots:
        vm_args.append(f"--add-modules={','.join(path_roots)}")
    options.vm_options_at = len(vm_args)
    vm_args += options.vm_options
    # No archive of the bundle's own serves a folder that this machine cannot run (Windows):
    # the program's first run on each user's machine writes one.
    if not platform.RUNS_HERE or options.user_archive:
        vm_args += training.user_archive_options(feature, platform.WINDOWS)
    return Plan(start, vm_args, feature, platform.LIBRARY_SEPARATOR)


def folder_tree(options, folder):
    """One entry for each name at the top of the folder: what it holds, and which
    came from --app-content."""
    given = {content.top(content.item(text)[1]) for text in options.app_content}
    what = {options.name: "the launcher", "config.json": "what it starts", "jre": "the runtime",
            commands.FOLDER: f"{len(options.commands)} command{'s' if len(options.commands) != 1 else ''}",
            "trained": "the start-up archive", "app.aot": "the start-up archive"}
    entries = []
    order = list(what)
    for name in sorted(os.listdir(folder), key=lambda n: (order.index(n) if n in what else len(order), n.lower())):
        path = os.path.join(folder, name)
        said = []
        if name in what:
            said.append(what[name])
        elif os.path.isdir(path) and not os.path.islink(path):
            jars = sum(1 for _, _, files in os.walk(path) for f in files if f.endswith(".jar"))
            if jars:
                said.append(f"{jars} jar{'s' if jars != 1 else ''}")
        if name in given:
            said.append("--app-content")
        shown = name + ("/" if os.path.isdir(path) else "")
        entries.append(shown + (f" ({', '.join(said)})" if said else ""))
    return ", ".join(entries)


def bundle(options):
    output = os.path.abspath(options.output)
    if os.path.islink(output):
        # The folder is renamed into its place at the end: a link there would be refused only then.
        fail(output_link(options.output))
    parent = os.path.dirname(output)
    base = os.path.basename(output)
    staging = f".{base}.bundle-"
    # What a killed bundle of this folder left: its staging folder, the folder it had
    # renamed into place but not yet trained or packaged, its training runs' output.
    for prefix in (staging, f"{base}.training-", f"{base}.training-opt-"):
        scratch.clear_abandoned(parent, prefix)
    if os.path.lexists(output) and (not os.path.isdir(output) or os.listdir(output)):
        fail(f"the output folder {options.output} exists and is not empty")
    # The folders made for it go too should the bundle fail or be stopped.
    made_parents = []
    missing = parent
    while not os.path.lexists(missing):
        made_parents.append(missing)
        missing = os.path.dirname(missing)
    os.makedirs(parent, exist_ok=True)
    # Made beside its place and renamed at the end: never a half-made folder there.
    stage = scratch.beside(parent, staging)
    umask = os.umask(0)
    os.umask(umask)
    os.chmod(stage, 0o777 & ~umask)
    work = tempfile.mkdtemp(prefix="bundle-")
    was_empty_folder = os.path.isdir(output)
    unfinished = None
    placed = trained = mountpoint = False
    try:
        try:
            plan = assemble(options, work, stage)
            vm_check.check(options, stage, work, plan)
            for command in options.commands:
                if command.vm_options is not None:  # an added command's own, tried as the folder's are
                    vm_check.check(options, stage, work, Plan(plan.start, commands.own_vm_args(plan.vm_args, options,
                                                                                               command),
                                                              plan.feature, plan.separator))
            # An update check only where the updater was asked for (a Windows target).
            checked = update.config(options) if update.enabled(options) else None
            write_config(stage, plan.start, plan.vm_args, options.launch_report, checked)
            commands.write_configs(stage, options)
            if options.train:
                if not was_empty_folder:
                    os.mkdir(output)
                    mountpoint = True
                # The archive records the class path the launcher gives at the folder's final
                # place: the run sees the folder there (on an empty folder) before it is there.
                if training.shown_at(stage, output, work):
                    package.before_training(stage, options, plan.feature, output)
                    use = training.train(stage, options, plan.feature, lambda extra: write_config(
                        stage, plan.start, plan.vm_args + extra, options.launch_report, checked),
                        output + ".training", seen=os.path.realpath(output))
                    write_config(stage, plan.start, plan.vm_args + use, options.launch_report, checked)
                    commands.write_configs(stage, options)
                    trained = True
            # Until the packages (and a training at the place) are done, a later run removes
            # the folder should this one be killed.
            unfinished = scratch.record(parent, staging, stage, output)
            if os.path.isdir(output):
                os.rmdir(output)
                mountpoint = False
            os.rename(stage, output)
            placed = True
        finally:
            scratch.discard(stage)
            shutil.rmtree(work, ignore_errors=True)
        if options.train and not trained:
            # Where no namespace may show it there, the folder is trained in place.
            package.before_training(output, options, plan.feature)
            use = training.train(output, options, plan.feature, lambda extra: write_config(
                output, plan.start, plan.vm_args + extra, options.launch_report, checked),
                output + ".training")
            write_config(output, plan.start, plan.vm_args + use, options.launch_report, checked)
            # The added commands run on the same jars with the same options: the main
            # command's archive serves them too.
            commands.write_configs(output, options)
            scratch.renew(unfinished, output, output)
        package.make(output, options)
    except BaseException:
        # Neither a folder nor a package is left half-made, nor the log of its training.
        training.discard_logs()
        if placed:
            shutil.rmtree(output, ignore_errors=True)
            if was_empty_folder:
                os.makedirs(output, exist_ok=True)
        elif mountpoint:
            os.rmdir(output)
        if unfinished:
            scratch.discard(unfinished)
            unfinished = None
        for path in made_parents:
            try:
                os.rmdir(path)
            except OSError:
                break  # something else is in it
        raise
    finally:
        if unfinished:
            scratch.discard(unfinished)
    tell("the folder: " + folder_tree(options, output))
    say(f"application folder: {options.output} (start it with {os.path.join(options.output, options.name)})")
    return output
