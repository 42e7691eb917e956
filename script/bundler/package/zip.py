"""A zip of the folder below <name>-<version>/, as Windows' Explorer unpacks it."""

import os
import shutil
import time
import zipfile

from . import written
from ..messages import fail

UTF8_NAMES = 0x800  # general purpose flag 11: names are UTF-8 (Info-ZIP sets it only for non-ASCII)
EARLIEST = (1980, 1, 1, 0, 0, 0)  # a zip's DOS times start in 1980
LATEST = (2107, 12, 31, 23, 59, 58)
DOS_FOLDER = 0x10  # the MS-DOS attributes, in the low byte: a folder


class Utf8Info(zipfile.ZipInfo):
    """An entry whose name is marked UTF-8 even when it is ASCII: zipfile sets the
    flag only for other names, and resets the flags as it writes."""

    __slots__ = ("_flags",)

    @property
    def flag_bits(self):
        return self._flags | UTF8_NAMES

    @flag_bits.setter
    def flag_bits(self, value):
        self._flags = value


def entry(name, mtime, mode, dos=0):
    stamp = time.localtime(mtime)[:6]
    info = Utf8Info(name, max(EARLIEST, min(LATEST, stamp)))
    info.create_system = 3  # Unix, so that the modes below count where it is unpacked on Unix
    info.external_attr = (mode & 0xFFFF) << 16 | dos
    return info


def write(folder, top, archive):
    for path, dirs, files in os.walk(folder):
        dirs.sort()
        relative = os.path.relpath(path, folder)
        prefix = top if relative == "." else f"{top}{relative.replace(os.sep, '/')}/"
        stat = os.stat(path)
        archive.writestr(entry(prefix, stat.st_mtime, stat.st_mode, DOS_FOLDER), b"")
        for name in sorted(files):
            full = os.path.join(path, name)
            stat = os.stat(full)
            info = entry(prefix + name, stat.st_mtime, stat.st_mode)
            info.compress_type = zipfile.ZIP_DEFLATED
            # Times kept: a jar's time is part of what a class-data archive checks.
            with open(full, "rb") as source, archive.open(info, "w", force_zip64=stat.st_size > 0x7FFFFFFF) as out:
                shutil.copyfileobj(source, out, 1 << 20)


def build(folder, options, into):
    top = f"{options.package_name}-{options.app_version}"
    target = os.path.join(into, top + ".zip")
    if os.path.lexists(target):
        fail(f"{target} exists; remove it or choose another version")
    with written(target) as made:
        with zipfile.ZipFile(made, "w") as archive:
            write(folder, top + "/", archive)
    return target
