"""Where the target's runtime comes from: the JDK that runs the bundle (Linux
x86-64), or --runtime: a folder, an archive as a distribution publishes it, or
VENDOR:RELEASE fetched from the vendor's API (fetch.py). Every target's runtime
is then made by one jlink, of the target runtime's release, from that runtime's
jmods; a runtime without jmods is shipped as it is."""

import os
import platform
import shutil

from . import fetch
from .messages import Failure, fail, note
from .tools import java_feature


class Supply:
    """home: the target's JDK or runtime folder (None: the bundle's own JDK);
    jmods: the folder of its modules that jlink links (None: jlink's own modules,
    or nothing to link where `linked` is false); tools: the JDK whose jlink and
    jdeps run here; feature: the runtime's release (None: read from home)."""

    def __init__(self, home, jmods, tools, feature=None, fetched=False):
        self.home, self.jmods, self.tools, self.feature, self.fetched = home, jmods, tools, feature, fetched

    @property
    def linked(self):
        """Whether jlink makes the runtime (else home is shipped as it is)."""
        return self.home is None or self.jmods is not None or self.tools == self.home


def check(options):
    """What can be known of --runtime before any work: the vendor, the release for
    the target, the API's address."""
    options.runtime_request = None
    if options.runtime_api and not options.runtime:
        fail("--runtime-api is where --runtime VENDOR:RELEASE fetches from: it needs --runtime")
    if options.refresh_runtime and not options.runtime:
        fail("--refresh-runtime fetches the runtime of --runtime VENDOR:RELEASE anew: it needs --runtime")
    if not options.runtime:
        return
    request = fetch.parse(options.runtime)
    if request is None:
        if options.refresh_runtime:
            fail(f"--refresh-runtime fetches a runtime of --runtime VENDOR:RELEASE anew; {options.runtime} is "
                 "a folder or archive of your own")
        return
    os_name, arch = options.platform.API
    fetch.check_target(request, os_name, arch, options.target)
    fetch.api_base(options)
    options.runtime_request = request


def jmods_of(folder):
    """The folder of a JDK's (or a jmods archive's) .jmod files, or None."""
    if folder is None:
        return None
    for candidate in (os.path.join(folder, "jmods"), folder):
        if os.path.isfile(os.path.join(candidate, "java.base.jmod")):
            return candidate
    return None


def host_arch():
    return {"aarch64": "aarch64", "arm64": "aarch64"}.get(platform.machine(), "x64")


def runs_here(home):
    """Whether a Linux JDK's jlink is one this machine runs: the target is this machine's."""
    return os.access(os.path.join(home, "bin", "jlink"), os.X_OK) and host_arch() == "x64"


def resolve(options, jdk):
    """options.supply, from --runtime; returns the JDK whose tools make the runtime."""
    given, request, target = options.runtime, options.runtime_request, options.platform
    if not given:
        options.supply = Supply(None, None, jdk)
    elif request is None:
        if not os.path.exists(given):
            fail(f"--runtime {given}: no such folder, archive or VENDOR:RELEASE (temurin:21, or 21 for Temurin's)")
        home = fetch.from_archive(given) if os.path.isfile(given) else os.path.abspath(given)
        if target.NAME == "linux-x64" and runs_here(home):
            options.supply = Supply(home, None, home)
        else:
            options.supply = Supply(home, jmods_of(home), jdk)
    else:
        options.supply = fetched(options, request, jdk)
    return options.supply.tools


def ship_whole(options, jre):
    """A runtime without jmods: copied as it is."""
    supply = options.supply
    if not supply.fetched:
        note(f"--runtime {options.runtime} has no jmods: the folder gets it as it is, whole (a JDK's jmods "
             "give a runtime of the modules the program needs)")
    shutil.copytree(supply.home, jre, symlinks=True)


def fetched(options, request, jdk):
    os_name, arch = options.platform.API
    if options.target == "linux-x64" and host_arch() == "x64":
        # Its own jlink links its own modules (from 24 on, its run-time image).
        home = fetch.runtime(options, request, os_name, arch, "jdk")
        return Supply(home, None, home, java_feature(home), fetched=True)
    # A run-time image links only on its own platform: from release 24 on, whose JDKs
    # have no jmods, another target's modules come as a jmods image.
    home = fetch.runtime(options, request, os_name, arch, "jdk") if request.feature < 24 else None
    jmods = jmods_of(home)
    feature = java_feature(home) if home else request.feature
    if jmods is None:
        jmods = jmods_of(fetch.runtime(options, request, os_name, arch, "jmods", missing_ok=True))
        if jmods is None:
            home = fetch.runtime(options, request, os_name, arch, "jre")
            note(f"--runtime {request} offers no jmods for {os_name} {arch}: the folder gets its JRE as it is, "
                 "whole")
            return Supply(home, None, jdk, java_feature(home), fetched=True)
    tools = jdk
    if not own_release(jdk, feature):
        tools = fetch.runtime(options, fetch.Request(request.vendor, feature, request.version), "linux",
                              host_arch(), "jdk")
    return Supply(home, jmods, tools, feature, fetched=True)


def own_release(jdk, feature):
    try:
        return java_feature(jdk) == feature and os.access(os.path.join(jdk, "bin", "jlink"), os.X_OK)
    except Failure:  # a JDK without a release file is of no known release
        return False


def check_release(options, feature):
    """That the jlink of the tools JDK makes a runtime of the target's release: it makes
    runtimes of its own release only."""
    supply = options.supply
    own = java_feature(supply.tools)
    if supply.jmods is not None and feature is not None and feature != own:
        fail(f"--runtime {options.runtime} is of release {feature} and the jlink of {supply.tools} of {own}: jlink "
             f"makes a runtime of its own release only; give a JDK of the same release with --jdk, or use "
             f"--runtime temurin:{feature}")
    for tool in ("jlink", "jdeps"):
        if supply.linked and not os.access(os.path.join(supply.tools, "bin", tool), os.X_OK):
            fail(f"the JDK at {supply.tools} has no {tool} (bin/{tool}), which makes the runtime; give a full "
                 "JDK with --jdk")
