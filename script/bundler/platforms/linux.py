"""What the Linux targets share: the runtime made by jlink with the modules the
jars need, the packages a Linux system installs, the launcher built in a
Debian 11 root."""

from .. import launcher, runtime
from ..messages import fail
from ..supply import check_release, ship_whole
from ..tools import java_feature
from . import naming

__all__ = ["WINDOWS", "SUFFIX", "FORMATS", "LIBRARY_SEPARATOR", "RUNTIME", "JDK_TOOLS", "check", "default_name",
           "default_launcher", "runtime_feature", "prepare_launcher", "make_runtime", "is_native_library", "emulator"]

WINDOWS = False
SUFFIX = ""
FORMATS = {"deb": "deb", "rpm": "rpm", "tar.gz": "targz"}
LIBRARY_SEPARATOR = ":"
RUNTIME = None
JDK_TOOLS = ["javac", "jlink", "jdeps"]


def check(options):
    if options.console:
        fail(f"--console is for --target {naming(lambda p: p.WINDOWS)}; launcher-linux is a console program "
             "already")
    if options.sign_cert or options.sign_key or options.timestamp_url:
        fail("--sign-cert, --sign-key and --timestamp-url sign Windows programs: they need --target "
             f"{naming(lambda p: p.WINDOWS)}")


def default_name(options):
    return "launcher-linux"


def runtime_feature(options, jdk):
    """The release of the runtime the folder gets: the JDK's whose jlink makes it, or
    that of a --runtime shipped as it is."""
    supply = options.supply
    if supply.home is None or supply.tools == supply.home:
        return java_feature(jdk)
    if supply.jmods is None:
        return java_feature(supply.home)
    feature = supply.feature or java_feature(supply.home)
    check_release(options, feature)
    return feature


def prepare_launcher(options, jdk, work, shipped):
    return shipped


def make_runtime(options, jdk, jars, shipped, jre, feature):
    supply = options.supply
    if not supply.linked:
        ship_whole(options, jre)
        return
    runtime.make_linux(jdk, jars, options.add_modules, options.vm_options, jre,
                       runtime.compression(feature, options.train), jmods=supply.jmods,
                       emulator=options.platform.emulator(),
                       program_modules=options.program_modules, content_jars=options.content_jars,
                       read_jars=options.module_jars,
                       strip_java_debug=options.strip_java_debug)


def is_native_library(name):
    return name.endswith(".so") or ".so." in name


def default_launcher(options):
    return launcher.portable()


def emulator():
    return []
