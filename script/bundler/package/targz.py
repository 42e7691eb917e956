"""The folder as a .tar.gz, under <name>-<version>/, with its modes and
modification times (a class-data archive holds the jars' times), in a stable order.
Unpacked anywhere, a JDK 13-23 folder's own archive would not serve (it holds the
folder's path): there the program's first run writes one into the user's cache."""

import gzip
import io
import json
import os
import tarfile

from . import written
from .. import training
from ..messages import Failure
from ..tools import java_feature


def unpacked_config(folder):
    """The config.json for the unpacked folder, as bytes, or None to keep the folder's."""
    try:
        feature = java_feature(os.path.join(folder, "jre"))
    except Failure:  # a runtime without a release file: nothing to change
        return None
    if not 13 <= feature <= 23:
        return None
    with open(os.path.join(folder, "config.json")) as f:
        config = json.load(f)
    vm_args = config.get("vmArgs") or []
    own = training.DYNAMIC_ARCHIVE_OPTIONS
    if vm_args[-len(own):] == own:
        vm_args = vm_args[:-len(own)]
    user = training.user_archive_options(feature)
    if vm_args[-len(user):] != user:
        vm_args = vm_args + user
    config["vmArgs"] = vm_args
    return (json.dumps(config, indent=2) + "\n").encode()


def build(folder, options, into):
    top = f"{options.package_name}-{options.app_version}"
    package = os.path.join(into, f"{top}.tar.gz")
    with written(package) as partial:
        with open(partial, "wb") as f, gzip.GzipFile(filename="", mode="wb", fileobj=f, mtime=0) as z, \
                tarfile.open(fileobj=z, mode="w", format=tarfile.PAX_FORMAT) as tar:
            config = unpacked_config(folder)

            def add(path, name):
                info = tar.gettarinfo(path, name)
                info.uid = info.gid = 0
                info.uname = info.gname = "root"
                if config is not None and name == top + "/config.json":
                    info.size = len(config)
                    tar.addfile(info, io.BytesIO(config))
                elif info.isfile():
                    with open(path, "rb") as data:
                        tar.addfile(info, data)
                else:
                    tar.addfile(info)
            add(folder, top)
            for base, dirs, files in os.walk(folder):
                if config is not None and base == folder and "trained" in dirs:
                    dirs.remove("trained")
                dirs.sort()
                for name in sorted(dirs + files):
                    path = os.path.join(base, name)
                    add(path, top + "/" + os.path.relpath(path, folder))
    return package
