"""The training run: the finished folder's launcher runs the program once and
the VM keeps a start-up archive of what it loaded."""

import os
import re
import subprocess
import sys

from .messages import fail, note, say


def train(folder, options, feature, write_config):
    """Runs the finished folder's launcher once and returns the VM options that use
    the archive it leaves. The launcher itself runs it, so the archive records
    exactly the class path it will be given. `write_config(vm_args)` writes the
    folder's config.json with the given VM options added."""
    if feature >= 24:
        # The ahead-of-time cache: classes loaded and linked, and profiles.
        archive = "app.aot"
        training = [f"-XX:AOTCacheOutput={os.path.join(folder, archive)}"]
        use = [f"-XX:AOTCache=$APPDIR/{archive}"]
    elif re.search(r"[^A-Za-z0-9._~/+-]", os.path.realpath(folder)):
        # Such a VM maps the archive there but loads no class from it: the class
        # loader's URL of a jar differs from the path the archive holds.
        note(f"no training: JDK {feature} uses no archived class of a jar whose path has characters "
             f"that a URL escapes, as {os.path.realpath(folder)} has; JDK 24 and later do")
        return []
    else:
        # A dynamic archive of the application's classes on top of the runtime's own.
        # Its class path holds the folder's path, so in any other place the VM would
        # map it, find that the path differs and drop it, at a cost that made a moved
        # folder start slower than an untrained one. It is kept under a folder named
        # after the folder's own path, which the option names through $APPDIR: in any
        # other place there is no such file and the VM takes the runtime's archive alone.
        archive = f"trained{os.path.realpath(folder)}/app.jsa"
        os.makedirs(os.path.dirname(os.path.join(folder, archive)))
        training = [f"-XX:ArchiveClassesAtExit={os.path.join(folder, archive)}"]
        use = ["-XX:SharedArchiveFile=$APPDIR/jre/lib/server/classes.jsa:$APPDIR/trained$APPDIR/app.jsa",
               # Should the jars change in place, the VM would say on standard output that
               # it dropped the archive.
               "-Xlog:cds=off", "-Xlog:cds+dynamic=off"]
    write_config(training)
    launcher = os.path.join(folder, options.name)
    say(f"training: {' '.join([options.name] + options.train_args)} (in {os.getcwd()})")
    result = subprocess.run([launcher] + options.train_args, capture_output=True, stdin=subprocess.DEVNULL)
    path = os.path.join(folder, archive)
    if result.returncode != 0:
        problem = f"the training run failed with status {result.returncode} (its output is above)"
    elif not os.path.isfile(path) or os.path.getsize(path) == 0:
        problem = f"the training run left no archive {path}"
    else:
        return use
    sys.stdout.buffer.write(result.stdout)
    sys.stderr.buffer.write(result.stderr)
    fail(problem)
