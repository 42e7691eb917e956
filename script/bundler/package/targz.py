"""The folder as a .tar.gz, under <name>-<version>/, with its modes and
modification times (a class-data archive holds the jars' times), in a stable order."""

import gzip
import os
import tarfile

from . import written


def build(folder, options, into):
    top = f"{options.package_name}-{options.app_version}"
    package = os.path.join(into, f"{top}.tar.gz")
    with written(package) as partial:
        with open(partial, "wb") as f, gzip.GzipFile(filename="", mode="wb", fileobj=f, mtime=0) as z, \
                tarfile.open(fileobj=z, mode="w", format=tarfile.PAX_FORMAT) as tar:
            def add(path, name):
                info = tar.gettarinfo(path, name)
                info.uid = info.gid = 0
                info.uname = info.gname = "root"
                if info.isfile():
                    with open(path, "rb") as data:
                        tar.addfile(info, data)
                else:
                    tar.addfile(info)
            add(folder, top)
            for base, dirs, files in os.walk(folder):
                dirs.sort()
                for name in sorted(dirs + files):
                    path = os.path.join(base, name)
                    add(path, top + "/" + os.path.relpath(path, folder))
    return package
