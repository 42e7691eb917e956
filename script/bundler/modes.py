"""The modes a package gives what it installs, whatever modes the vendor's files
had: the folder and every format give the vendor's files these, so that a setuid,
setgid or world-writable input is never shipped as such (Debian's and Fedora's
packages give the same)."""

import grp
import os
import pwd
import shutil
import stat

FOLDER = 0o755
PROGRAM = 0o755
DATA = 0o644


# What a folder cannot ship, by its type: copied, a device or a pipe would be read without end.
NOT_FILES = ((stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"),
             (stat.S_ISFIFO, "a named pipe (FIFO)"), (stat.S_ISSOCK, "a socket"))


def not_a_file_kind(mode):
    """What a file of MODE is, where a folder cannot ship it ("a character device"), or None."""
    return next((kind for test, kind in NOT_FILES if test(mode)), None)


def installed(name, mode):
    """The mode of the file or folder NAME whose mode where the vendor has it is MODE:
    a folder 0755, a program (a file with any x bit) 0755, any other file 0644. A
    jar is 0644 even with x bits: java opens it, nothing runs it, and Debian's
    lintian refuses an executable jar without a dependency on jarwrapper."""
    if stat.S_ISDIR(mode):
        return FOLDER
    if mode & 0o111 and not name.lower().endswith(".jar"):
        return PROGRAM
    return DATA


def copy(source, target, mode=None):
    """SOURCE's bytes at TARGET with SOURCE's modification time (a class-data archive
    checks a jar's) and MODE, by default its installed mode. The bytes go into a new
    file made with the user's mask and are given the mode after: never a moment with
    setuid bits."""
    shutil.copyfile(source, target)
    got = os.stat(source)
    os.chmod(target, installed(os.path.basename(target), got.st_mode) if mode is None else mode)
    os.utime(target, ns=(got.st_atime_ns, got.st_mtime_ns))


def copy_tree(source, target):
    """A folder of classes (--class-path DIR) copied as java reads it, links followed,
    with the installed modes."""
    shutil.copytree(source, target, symlinks=False, copy_function=copy)
    for top, dirs, _ in os.walk(target):
        os.chmod(top, FOLDER)


def only_root_reads(st):
    """Whether the bundle, run by root, reads a file only because it is root: users
    other than its owner and group may not read it (0640 root:shadow, 0600 of another
    user). Shipped, it gets 0644, and every user of the machine it goes to reads it."""
    return os.geteuid() == 0 and not st.st_mode & stat.S_IROTH


def described(path):
    """PATH with its mode and owners, as a note names a file only root may read."""
    got = os.stat(path)
    try:
        owner = pwd.getpwuid(got.st_uid).pw_name
    except KeyError:
        owner = str(got.st_uid)
    try:
        group = grp.getgrgid(got.st_gid).gr_name
    except KeyError:
        group = str(got.st_gid)
    return f"{path} ({stat.S_IMODE(got.st_mode):04o} {owner}:{group})"
