"""Packages made from the finished folder, one module per format; each module's
`build(folder, options, into)` writes one package into the folder `into` and
returns its path. The formats of a target are its module's FORMATS."""

import contextlib
import importlib
import os
import tempfile

from .. import scratch
from ..messages import fail, note, say

def check(options):
    from . import integration  # categories, file types and services, which the formats write

    integration.check(options)
    formats = options.platform.FORMATS
    if options.desktop and not options.packages:
        makers = [f for f in formats if f in ("deb", "rpm", "msi")]
        note(f"--desktop without --package: the folder itself gets no menu entry; a package installs it "
             f"(--package {' or '.join(makers)})")
    for name in options.packages:
        if name not in formats:
            fail(f"--package {name}: a {options.target} bundle makes {', '.join(formats)}")
    if len(set(options.packages)) != len(options.packages):
        fail("--package names a format twice")
    for name in options.packages:
        try:
            module = importlib.import_module(f".{formats[name]}", __name__)
        except ModuleNotFoundError:
            fail(f"--package {name}: this bundle cannot make it yet")
        if hasattr(module, "check"):  # what can be known before the folder is made
            module.check(options)


def tools(options):
    """The programs, with their Debian packages, that the formats asked for run; a
    format the target does not make is refused by check."""
    needed = []
    for name in options.packages:
        if name not in options.platform.FORMATS:
            continue
        try:
            module = importlib.import_module(f".{options.platform.FORMATS[name]}", __name__)
        except ModuleNotFoundError:
            continue
        if hasattr(module, "tools"):
            needed += module.tools(options)
    return needed


def before_training(folder, options, feature, place=None):
    """Lets the formats that train a copy of their own do it before the folder's
    training run; `place` is where the folder goes once trained, if not yet there."""
    for name in options.packages:
        module = importlib.import_module(f".{options.platform.FORMATS[name]}", __name__)
        if hasattr(module, "before_training"):
            module.before_training(folder, options, feature, place)


def make(folder, options):
    """Writes every package asked for beside the folder, and adds them to the
    repository if one is given; on a failure removes those already made, so that
    nothing half-made is left."""
    into = os.path.dirname(os.path.abspath(folder))
    made = []
    try:
        for name in options.packages:
            module = importlib.import_module(f".{options.platform.FORMATS[name]}", __name__)
            made.append(module.build(folder, options, into))
            say(f"package: {made[-1]}")
        if not options.platform.WINDOWS:
            from .. import reach

            reach.tell(options, folder, list(zip(options.packages, made)))
        if options.repository:
            from .. import repository

            repository.publish(options, made)
    except BaseException:
        for path in made:
            if os.path.lexists(path):
                os.remove(path)
        raise
    return made


@contextlib.contextmanager
def written(package):
    """A path to write `package` at: once written it is renamed into its place whole,
    with the modes of a new file; a write that fails leaves nothing."""
    if os.path.lexists(package):
        note(f"{package} exists: it is replaced by the one made now")
    prefix = f".{os.path.basename(package)}."
    scratch.clear_abandoned(os.path.dirname(package), prefix)  # a killed run's
    handle, partial = tempfile.mkstemp(prefix=prefix, dir=os.path.dirname(package))
    os.close(handle)
    scratch.lock(partial)
    try:
        yield partial
        mask = os.umask(0)
        os.umask(mask)
        os.chmod(partial, 0o666 & ~mask)
        os.replace(partial, package)
    finally:
        if os.path.lexists(partial):
            os.remove(partial)
        scratch.release(partial)
