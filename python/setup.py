"""The wheel's native part: libvessik_speech.so.1 from a build tree, and the shared libraries it
needs that a plain Debian or Ubuntu system may lack, copied into the package with their RUNPATH
set to $ORIGIN, so that the installed package loads them from beside itself.

The library comes from VESSIK_SPEECH_BUILD_DIR (a built CMake tree, as ./dev wheel gives), or is
built into build/ of the checkout this file lies in. Everything else is in pyproject.toml.
"""

import os
import re
import shutil
import subprocess
import sys

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

SONAME = "libvessik_speech.so.1"
HERE = os.path.dirname(os.path.abspath(__file__))
CHECKOUT = os.path.dirname(HERE)

# Left to the system: the C and C++ runtimes, which every Debian and Ubuntu system has; OpenSSL,
# which the system's python3 itself links (and whose security updates must reach the library);
# libcurl, for its security updates and because it brings some thirty libraries of its own
# (Kerberos, LDAP, SSH, ...). Every other library the wheel's libraries need is bundled: spdlog
# and fmt change their SONAME between releases of the distributions.
SYSTEM = re.compile(r"^(ld-linux[^/]*|lib(c|m|dl|pthread|rt|stdc\+\+|gcc_s|ssl|crypto|curl))"
                    r"\.so(\.[0-9.]+)?$")

NEEDS = ("the wheel needs libvessik_speech.so.1: set VESSIK_SPEECH_BUILD_DIR to a built tree "
         "(./dev build, or ./dev wheel, which does both), or install what building it takes "
         "(./dev setup: cmake, ninja-build, g++, libssl-dev, libcurl4-openssl-dev, libspdlog-dev, "
         "libfmt-dev, libwebsocketpp-dev, libasio-dev, rapidjson-dev, ...) and patchelf")


def fail(why, hint=NEEDS):
    sys.exit("vessik_speech: %s\n%s" % (why, hint))


def run(cmd):
    try:
        subprocess.run(cmd, check=True)
    except FileNotFoundError:
        fail("%s is not installed" % cmd[0])
    except subprocess.CalledProcessError:
        fail("'%s' failed" % " ".join(cmd))


def library():
    """The library of a build tree: VESSIK_SPEECH_BUILD_DIR's, else the checkout's, built now."""
    tree = os.environ.get("VESSIK_SPEECH_BUILD_DIR")
    if not tree:
        if not os.path.isfile(os.path.join(CHECKOUT, "CMakeLists.txt")):
            fail("this is no checkout of the SDK, and VESSIK_SPEECH_BUILD_DIR is not set")
        tree = os.path.join(CHECKOUT, "build")
        if not os.path.isfile(os.path.join(tree, "CMakeCache.txt")):
            generator = ["-G", "Ninja"] if shutil.which("ninja") else []
            run(["cmake", "-S", CHECKOUT, "-B", tree] + generator + ["-DRASR_SANITIZE="])
        run(["cmake", "--build", tree, "--target", "vessik_speech"])
    path = os.path.join(tree, "src", SONAME)
    if not os.path.isfile(path):
        fail("%s is missing" % path)
    return os.path.realpath(path)


def needed(path):
    """The SONAMEs `path` names (DT_NEEDED) and where the loader finds each."""
    names = subprocess.run(["readelf", "-d", path], check=True, capture_output=True,
                           text=True).stdout
    names = re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", names)
    ldd = subprocess.run(["ldd", path], check=True, capture_output=True, text=True).stdout
    found = dict(re.findall(r"^\s*(\S+) => (\S+)", ldd, re.M))
    return [(n, found.get(n)) for n in names]


def bundle(into):
    """Copies the library and what it needs beyond SYSTEM into `into`; returns their names."""
    todo = [(SONAME, library(), None)]
    done = []
    while todo:
        name, path, parent = todo.pop()
        if name in done:
            continue
        if not path or path == "not":
            fail("%s needs %s, which the loader does not find" % (parent, name))
        target = os.path.join(into, name)
        shutil.copyfile(path, target)
        os.chmod(target, 0o755)
        # Debug information is most of a RelWithDebInfo library's size; the symbols stay.
        run(["strip", "--strip-debug", target])
        run(["patchelf", "--set-rpath", "$ORIGIN", target])
        done.append(name)
        todo += [(n, p, name) for n, p in needed(path) if not SYSTEM.match(n)]
    return done


class BuildWithLibrary(build_py):
    def run(self):
        super().run()
        package = os.path.join(self.build_lib, "vessik_speech")
        names = bundle(package)
        with open(os.path.join(package, "_location.py"), "w") as f:
            f.write("# Written by the wheel's build: the library, relative to this package's "
                    "directory.\nLIBRARY = %r\n" % SONAME)
        print("vessik_speech: bundled %s" % ", ".join(names))


commands = {"build_py": BuildWithLibrary}
try:
    from wheel.bdist_wheel import bdist_wheel
except ImportError:
    bdist_wheel = None
if bdist_wheel:
    class PlatformWheel(bdist_wheel):
        """Pure Python on ctypes, so one wheel serves every Python 3 (py3-none), but the
        libraries inside are for one platform: linux_x86_64 and the like, not manylinux, whose
        rules allow no libssl or libcurl from the system."""

        def get_tag(self):
            return "py3", "none", super().get_tag()[2]

    commands["bdist_wheel"] = PlatformWheel
elif {"bdist_wheel", "dist_info"} & set(sys.argv):
    fail("building a wheel needs the package 'wheel' (Debian: python3-wheel; in a virtual "
         "environment: pip install wheel, or a venv made with --system-site-packages)", hint="")



class NativeDistribution(Distribution):
    """Holds native libraries: they install into platlib, and the wheel is not pure."""

    def has_ext_modules(self):
        return True


setup(cmdclass=commands, distclass=NativeDistribution)
