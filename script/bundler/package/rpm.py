"""An RPM package of the folder: /opt/<name>, /usr/bin/<name>, and as Requires
the libraries that the launcher and the runtime need from the system, as rpm's
own elfdeps names them."""

import os
import re
import shutil
import subprocess
import tempfile

from ..messages import fail
from ..tools import run
from .. import repository, text
from . import linux, service

TOOLS = [("rpmbuild", "rpm")]
ELFDEPS = "/usr/lib/rpm/elfdeps"


before_training = linux.before_training


def tools(options):
    return TOOLS + linux.tools(options)


def check(options):
    linux.check(options, TOOLS)
    text.check("--license", options.license, "the .rpm's License field")
    if not os.access(ELFDEPS, os.X_OK):
        fail(f"{ELFDEPS} is not installed (Debian package rpm)")
    name = options.package_name
    if not re.fullmatch(r"[A-Za-z0-9][A-Za-z0-9._+-]*", name):
        fail(f"{options.package_name_option} {name}: an RPM package name has only letters, digits, '.', '_', '+', '-'")
    if not re.fullmatch(r"[A-Za-z0-9._+~^]+", options.app_version):
        fail(f"--app-version {options.app_version}: an RPM version has only letters, digits, '.', '_', "
             "'+', '~', '^' (no '-')")


def macro_text(text):
    """Text that rpmbuild takes as it is, not as macros."""
    return text.replace("%", "%%")


def elfdeps(option, listing):
    result = subprocess.run([ELFDEPS, option], input=listing, capture_output=True, text=True)
    if result.returncode != 0:
        fail(f"could not read the libraries' dependencies ({ELFDEPS} {option}: {result.stderr.strip()})")
    return result.stdout


def requires(installed):
    """What the ELF files need that none of them provides (the runtime's own libraries)."""
    files = linux.elf_files(installed)
    listing = "\n".join(files) + "\n"
    needed, provided = (elfdeps(option, listing) for option in ("--requires", "--provides"))
    inside = set(provided.split()) | {os.path.basename(p) for p in files}
    result = []
    for need in needed.splitlines():
        need = need.strip()
        if need and need not in inside and need.split("(")[0] not in inside and need not in result:
            result.append(need)
    return sorted(result)


def build(folder, options, into):
    name, version = options.package_name, options.app_version
    staged = linux.stage(folder, options)
    work = tempfile.mkdtemp(prefix="bundle-rpm-")
    try:
        # The commands that are the system's too are no files of the package: alternatives.
        alternatives = dict(linux.beside_system(options))
        files = [f"/opt/{name}"] + [f"/usr/bin/{command}" for command, _ in linux.command_links(options)
                                    if command not in alternatives]
        for below in ("share", "lib"):  # the menu entry, icon and file types; a service's unit
            for top, dirs, names in os.walk(os.path.join(staged, "usr", below)):
                dirs.sort()
                files += ["/" + os.path.relpath(os.path.join(top, n), staged) for n in sorted(names)]
        recipe = [
            # The files as staged: no stripping, no debug package, no build-id links, no
            # dependencies guessed from every file (the runtime provides its own libraries).
            "%define __os_install_post %{nil}", "%define debug_package %{nil}", "%define _build_id_links none",
            f"%define _topdir {work}", "%define _rpmdir %{_topdir}/out",
            "%define _rpmfilename %%{NAME}-%%{VERSION}-%%{RELEASE}.%%{ARCH}.rpm",
            f"Name: {name}", f"Version: {version}", "Release: 1", f"Summary: {macro_text(linux.summary(options))}",
            "License: " + (macro_text(options.license) if options.license
                           else "see /opt/%{name}/jre/legal and the program's own"),
            "AutoReqProv: no",
        ]
        if options.about_url:
            recipe.append(f"URL: {macro_text(options.about_url)}")
        if options.vendor:
            recipe.append(f"Vendor: {macro_text(options.vendor)}")
        recipe += [f"Requires: {r}" for r in requires(os.path.join(staged, "opt", name))]
        # A release folder's package enrols its repository; rpm removes the file with it
        # where it is as shipped, and keeps one the user changed as .rpmsave.
        enrolment = repository.dnf_enrolment(options)
        enrolled = os.path.join(work, "enrolment")
        for path_, data in enrolment.items():
            target = os.path.join(enrolled, *path_.strip("/").split("/"))
            os.makedirs(os.path.dirname(target), mode=0o755, exist_ok=True)
            with open(target, "wb") as f:
                f.write(data)
            os.chmod(target, 0o644)
        recipe += ["", "%description", *linux.details(name), "",
                   "%install", f"cp -a {staged}/. %{{buildroot}}/"]
        if enrolment:
            recipe.append(f"cp -a {enrolled}/. %{{buildroot}}/")
        recipe += ["", "%files", "%defattr(-,root,root,-)"]
        recipe += [f'"{f}"' for f in files] + [f'%config(noreplace) "{f}"' for f in enrolment]
        scriptlets = {}
        for part in (linux.alternative_scripts(options, rpm=True),
                     service.rpm_scriptlets(options) if options.service else {}):
            for scriptlet, script in part.items():
                scriptlets[scriptlet] = scriptlets.get(scriptlet, "") + script.rstrip("\n") + "\n"
        for scriptlet, script in scriptlets.items():
            # Shell to rpm's sh, macros to rpmbuild: what the bundle wrote stays shell.
            recipe += ["", f"%{scriptlet}", macro_text(script.rstrip("\n"))]
        path = os.path.join(work, f"{name}.spec")
        with open(path, "w") as f:
            f.write("\n".join(recipe) + "\n")
        # --target rather than BuildArch, which rpmbuild refuses for another machine than its own.
        # The top folder on the command line too: the build root is set before the recipe's
        # own definitions are read, and one in ~/rpmbuild is shared by every bundle of the
        # same name and version that runs at the same time.
        run(["rpmbuild", "-bb", "--nodeps", "--quiet", "--define", f"_topdir {work}", "--target",
             options.platform.RPM_ARCH, path],
            "could not make the .rpm", env=linux.build_environment())
        made = os.path.join(work, "out", f"{name}-{version}-1.{options.platform.RPM_ARCH}.rpm")
        return linux.place(made, os.path.join(into, os.path.basename(made)))
    finally:
        shutil.rmtree(work, ignore_errors=True)
