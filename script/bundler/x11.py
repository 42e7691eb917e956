"""The X11 class of the windows a training run maps: the class the desktop ties
to the menu entry (StartupWMClass). AWT names windows after the main class, but
SWT, GTK and JavaFX, or a program that sets its own, name them otherwise; the
run shows which."""

import os
import re
import shutil
import subprocess

from .messages import note

TOOLS = ("xprop", "xwininfo")


class Watch:
    """Reads, while a run goes on, the WM_CLASS of the windows whose _NET_WM_PID is
    the run's process or one of its children (every toolkit sets it); `told(found)`
    is called once it is found, while the run goes on."""

    def __init__(self, told):
        self.found = None
        self.seen = set()
        self.told = told

    def __call__(self, pid):
        if self.found:
            return
        processes = family(pid)
        for window in self.windows():
            if window in self.seen:
                continue
            said = query(["xprop", "-id", window, "_NET_WM_PID", "WM_CLASS"])
            owner = re.search(r"_NET_WM_PID\(CARDINAL\) = (\d+)", said)
            classes = re.search(r'WM_CLASS\(STRING\) = "((?:[^"\\]|\\.)*)", "((?:[^"\\]|\\.)*)"', said)
            if not owner:
                self.seen.add(window)  # none of a process's, ever
                continue
            # Mapped: toolkits keep windows of their own that are never shown (GTK's, under
            # JavaFX, have the class of the launcher's file name).
            if int(owner.group(1)) in processes and classes and "IsViewable" in query(["xwininfo", "-id", window]):
                # The class half, which desktops match StartupWMClass against.
                self.found = classes.group(2)
                self.told(self.found)
                return
            if int(owner.group(1)) not in processes:
                self.seen.add(window)

    @staticmethod
    def windows():
        """The top windows: the window manager's list of clients where one runs, else the root's children."""
        listed = query(["xprop", "-root", "_NET_CLIENT_LIST"])
        if "window id #" in listed:
            return re.findall(r"0x[0-9a-f]+", listed.split("#", 1)[1])
        return re.findall(r"^\s+(0x[0-9a-f]+)", query(["xwininfo", "-root", "-children"]), re.M)


def query(command):
    try:
        result = subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return ""
    return result.stdout if result.returncode == 0 else ""


def family(pid):
    """The process and its descendants, from /proc."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    # "pid (name) state ppid ...": the name may hold spaces and ')'.
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
    found = {pid}
    grew = True
    while grew:
        grew = False
        for child, parent in parents.items():
            if parent in found and child not in found:
                found.add(child)
                grew = True
    return found


def watch(options, told):
    """A Watch for the training run of a desktop program, where a display is there and
    the class is not given; None otherwise (with a note where a tool is missing)."""
    if not (options.desktop and options.train and os.environ.get("DISPLAY")) \
            or options.window_class:
        return None
    if options.found_window_class:
        return None  # an earlier run of this bundle found it
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        note(f"the class of the program's windows is not read from the training run: {missing[0]} is not "
             "installed (Debian package x11-utils); the menu entry gets the AWT name")
        return None
    return Watch(told)


# Jars of toolkits that name windows after other things than the main class.
OTHER_TOOLKITS = ((re.compile(r"^(org\.eclipse\.)?swt.*\.jar$", re.I), "SWT"),
                  (re.compile(r"^javafx[.-]graphics.*\.jar$", re.I), "JavaFX"))


def other_toolkit(names):
    """The toolkit other than AWT whose jar is among the file names, or None."""
    for name in names:
        for pattern, toolkit in OTHER_TOOLKITS:
            if pattern.match(os.path.basename(name)):
                return toolkit, os.path.basename(name)
    return None
