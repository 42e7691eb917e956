"""The program as a system service: a systemd unit for its command, and the
maintainer scripts that enable, start, stop and forget it as Debian's and
Fedora's packages do."""

import re

from .. import text
from . import linux
from ..messages import ends_in_backslash, fail

UNIT_DIR = "/usr/lib/systemd/system"


def unit_name(options):
    return f"{options.package_name}.service"


def check(options):
    """What the unit cannot carry: its command line keeps a tab in quotes, nothing
    else of a line's end; a backslash that ends a line joins the next one to it."""
    for argument in options.service_arguments:
        text.check("--service-argument", argument, "the service's unit", tab=True)
    if options.description is not None and options.description.endswith("\\"):
        fail(ends_in_backslash("--description", options.description, "the service's unit"))


def unit_text(value):
    """A value of the unit that systemd takes as it is: its specifiers (%) doubled."""
    return value.replace("%", "%%")


def quote(word):
    """A word of a unit's command line: systemd's own quoting, and its specifiers
    (%) and variables ($) doubled so that they stay as given."""
    word = unit_text(word).replace("$", "$$")
    if re.fullmatch(r"[A-Za-z0-9_@%+=:,./-]+", word):
        return word
    return '"' + word.replace("\\", "\\\\").replace('"', '\\"') + '"'


def unit(options, summary):
    name = options.package_name
    command = [f"/opt/{name}/{options.name}"] + options.service_arguments
    return "\n".join([
        "[Unit]",
        f"Description={unit_text(summary)}",
        "After=network.target",
        "",
        "[Service]",
        f"ExecStart={' '.join(quote(w) for w in command)}",
        # A user of its own made as it starts, which can write only its state folder.
        "DynamicUser=yes",
        f"StateDirectory={name}",
        # That folder is its home too: a dynamic user's own home is "/", which it cannot
        # write, and the VM takes user.home from the user's entry, not from HOME.
        f"WorkingDirectory=/var/lib/{name}",
        f"Environment=HOME=/var/lib/{name}",
        f"Environment=JAVA_TOOL_OPTIONS=-Duser.home=/var/lib/{name}",
        # The VM ends with 143 when systemd stops it with SIGTERM.
        "SuccessExitStatus=143",
        "Restart=on-failure",
        "",
        "[Install]",
        "WantedBy=multi-user.target",
        ""])


def deb_scripts(options):
    """The maintainer scripts' parts (after "#!/bin/sh" and "set -e") as debhelper's
    dh_installsystemd writes them (enable, start or restart after an upgrade, stop
    at removal, forget at purge)."""
    unit_file = linux.shell_word(unit_name(options))
    postinst = f"""\
if [ "$1" = "configure" ] || [ "$1" = "abort-upgrade" ] || [ "$1" = "abort-deconfigure" ] || [ "$1" = "abort-remove" ] ; then
	# was-enabled defaults to true, so new installations run enable.
	if deb-systemd-helper --quiet was-enabled {unit_file}; then
		deb-systemd-helper enable {unit_file} >/dev/null || true
	else
		deb-systemd-helper update-state {unit_file} >/dev/null || true
	fi
fi
if [ "$1" = "configure" ] || [ "$1" = "abort-upgrade" ] || [ "$1" = "abort-deconfigure" ] || [ "$1" = "abort-remove" ] ; then
	if [ -d /run/systemd/system ]; then
		systemctl --system daemon-reload >/dev/null || true
		if [ -n "$2" ]; then
			_dh_action=restart
		else
			_dh_action=start
		fi
		deb-systemd-invoke $_dh_action {unit_file} >/dev/null || true
	fi
fi
"""
    prerm = f"""\
if [ -z "${{DPKG_ROOT:-}}" ] && [ "$1" = remove ] && [ -d /run/systemd/system ] ; then
	deb-systemd-invoke stop {unit_file} >/dev/null || true
fi
"""
    postrm = f"""\
if [ "$1" = remove ] && [ -d /run/systemd/system ] ; then
	systemctl --system daemon-reload >/dev/null || true
fi
if [ "$1" = "purge" ]; then
	if [ -x "/usr/bin/deb-systemd-helper" ]; then
		deb-systemd-helper purge {unit_file} >/dev/null || true
	fi
fi
"""
    return {"postinst": postinst, "prerm": prerm, "postrm": postrm}


def rpm_scriptlets(options):
    """What Fedora's %systemd_post, %systemd_preun and %systemd_postun_with_restart
    do, written out (Debian's rpm has no such macros), except that the first
    installation enables and starts the service, as the Debian package does,
    rather than applying the presets."""
    unit_file = linux.shell_word(unit_name(options))
    return {
        "post": f"""\
if [ $1 -eq 1 ]; then
    systemctl --no-reload enable {unit_file} >/dev/null 2>&1 || :
    if [ -d /run/systemd/system ]; then
        systemctl daemon-reload >/dev/null 2>&1 || :
        systemctl start {unit_file} >/dev/null 2>&1 || :
    fi
fi""",
        "preun": f"""\
if [ $1 -eq 0 ]; then
    systemctl --no-reload disable {unit_file} >/dev/null 2>&1 || :
    if [ -d /run/systemd/system ]; then
        systemctl stop {unit_file} >/dev/null 2>&1 || :
    fi
fi""",
        "postun": f"""\
if [ -d /run/systemd/system ]; then
    systemctl daemon-reload >/dev/null 2>&1 || :
    if [ $1 -ge 1 ]; then
        systemctl try-restart {unit_file} >/dev/null 2>&1 || :
    fi
fi""",
    }
