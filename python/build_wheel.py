#!/usr/bin/env python3
"""Builds the wheel from a built CMake tree, without touching the source tree: the package's
files are staged in a scratch directory and pip builds them there with the interpreter's own
setuptools and wheel (no build isolation, no index: nothing is downloaded).

usage: build_wheel.py BUILD OUTDIR   (prints the wheel's path)
"""

import glob
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def main(build, outdir):
    with tempfile.TemporaryDirectory(prefix="vessik-wheel-") as stage:
        build_in(stage, build, outdir)


def build_in(stage, build, outdir):
    for name in ("pyproject.toml", "setup.py", "README.md"):
        shutil.copy(os.path.join(HERE, name), stage)
    shutil.copytree(os.path.join(HERE, "vessik_speech"), os.path.join(stage, "vessik_speech"),
                    ignore=shutil.ignore_patterns("__pycache__", "_location.py"))
    os.makedirs(outdir, exist_ok=True)
    for old in glob.glob(os.path.join(outdir, "vessik_speech-*.whl")):
        os.remove(old)
    env = dict(os.environ, VESSIK_SPEECH_BUILD_DIR=os.path.abspath(build))
    subprocess.run([sys.executable, "-m", "pip", "wheel", "--quiet", "--no-build-isolation",
                    "--no-deps", "--no-index", "--wheel-dir", outdir, stage], check=True, env=env)
    wheels = glob.glob(os.path.join(outdir, "vessik_speech-*.whl"))
    if len(wheels) != 1:
        sys.exit("build_wheel.py: expected one wheel in %s, found %d" % (outdir, len(wheels)))
    print(wheels[0])


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[-1])
    main(sys.argv[1], sys.argv[2])
