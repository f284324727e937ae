#!/usr/bin/env python3
"""What a user of the wheel gets: a fresh virtual environment of Debian's python3, the wheel
installed into it by pip without an index (so without network), and nothing of the source or
build tree on any path; then the package must load the libraries bundled in it, and both Python
examples must print the exact results of the emulator's probe engine. When run as root, the
user's part (venv, pip, examples) runs as "nobody". Given a build tree instead of a wheel, it
builds the wheel from that tree's library first (python/build_wheel.py).

usage: wheel_check.py WHEEL|BUILD_DIR EMULATOR
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import wave
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import emulator_process  # noqa: E402

CLIP = "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0880.wav"
# Libraries the system provides (the wheel must not carry them) and ones it must carry.
SYSTEM = re.compile(r"lib(c|m|stdc\+\+|gcc_s|ssl|crypto|curl)\.so")
BUNDLED = ("libvessik_speech.so.1", "libspdlog.so", "libfmt.so")
# Bounds against a hang, not expectations of speed.
STEP_BOUND_S = 300


def fail(why):
    sys.exit("wheel_check: FAIL: " + why)


def say(what):
    print("==> wheel_check: " + what, flush=True)


def check_wheel(wheel, unpacked):
    """The file name's tag, its metadata, and the libraries inside with RUNPATH $ORIGIN."""
    m = re.fullmatch(r"vessik_speech-([0-9.]+)-py3-none-linux_([a-z0-9_]+)\.whl",
                     os.path.basename(wheel))
    if not m or m.group(2) != os.uname().machine:
        fail("%s: not vessik_speech-VERSION-py3-none-linux_%s.whl" % (wheel, os.uname().machine))
    with zipfile.ZipFile(wheel) as z:
        names = z.namelist()
        z.extractall(unpacked)
        meta = z.read("vessik_speech-%s.dist-info/METADATA" % m.group(1)).decode()
    for field in ("Version: " + m.group(1), "License: ", "Summary: ", "Classifier: ",
                  "Description-Content-Type: text/markdown"):
        if field not in meta:
            fail("the metadata lacks '%s'" % field)
    if "vessik_speech/py.typed" not in names:
        fail("the wheel lacks py.typed")
    libs = [n for n in names if re.search(r"\.so(\.|$)", n)]
    for want in BUNDLED:
        if not any(os.path.basename(n).startswith(want) for n in libs):
            fail("the wheel lacks %s: %s" % (want, libs))
    for lib in libs:
        if SYSTEM.match(os.path.basename(lib)):
            fail("the wheel carries %s, which the system provides" % lib)
        dyn = subprocess.run(["readelf", "-d", os.path.join(unpacked, lib)], check=True,
                             capture_output=True, text=True).stdout
        if not re.search(r"\(RUNPATH\)\s+Library runpath: \[\$ORIGIN\]", dyn):
            fail("%s has no RUNPATH $ORIGIN" % lib)
    return m.group(1)


def user_env(work):
    """An environment with nothing of this project in it: no PYTHONPATH, no library variable."""
    return {"PATH": "/usr/bin:/bin", "HOME": work, "LANG": "C.UTF-8", "PIP_NO_INDEX": "1",
            "PIP_DISABLE_PIP_VERSION_CHECK": "1", "PIP_NO_CACHE_DIR": "1",
            "PYTHONDONTWRITEBYTECODE": "1"}


def as_user(cmd):
    if os.geteuid() != 0:
        return cmd
    return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] + cmd


def run(cmd, work, **kwargs):
    proc = subprocess.run(as_user(cmd), cwd=work, env=user_env(work), capture_output=True,
                          text=True, timeout=STEP_BOUND_S, **kwargs)
    if proc.returncode != 0:
        fail("%s exited %d:\n%s%s" % (" ".join(cmd), proc.returncode, proc.stdout, proc.stderr))
    return proc.stdout


def expected_text():
    with wave.open(CLIP) as w:
        pcm = w.readframes(w.getnframes())
    return "bytes=%d crc32=%08x" % (len(pcm), zlib.crc32(pcm))


# In the venv's interpreter: where the package and every library of the process came from.
WHERE = """
import vessik_speech
print(vessik_speech.__file__)
print(vessik_speech._native.lib._name)
print(vessik_speech.__version__)
with open("/proc/self/maps") as f:
    print(sorted({l.split()[-1] for l in f if "libspdlog" in l or "libfmt" in l}))
"""


def check_venv(wheel, version, work, emu):
    venv = os.path.join(work, "venv")
    say("python3 -m venv, pip install %s (no index)" % os.path.basename(wheel))
    run(["/usr/bin/python3", "-m", "venv", venv], work)
    run([venv + "/bin/pip", "install", "--no-index", wheel], work)
    py = venv + "/bin/python"
    out = run([py, "-c", WHERE], work).splitlines()
    package = os.path.join(venv, "lib")
    if not (out[0].startswith(package) and out[1].startswith(package)):
        fail("the package or its library came from outside the venv: %s" % out[:2])
    if out[2] != version:
        fail("the library says version %s, the wheel %s" % (out[2], version))
    if not re.fullmatch(r"\[('%s[^']*', ?)*'%s[^']*'\]" % (package, package), out[3]):
        fail("spdlog or fmt came from outside the venv: %s" % out[3])

    expected = expected_text()
    say("examples/python/transcribe_file.py (keys) against the emulator")
    env_keys = ["env", "RASR_ACCESS_KEY=" + emulator_process.ACCESS_KEY,
                "RASR_SECRET_KEY=" + emulator_process.SECRET_KEY]
    got = run(env_keys + [py, ROOT + "/examples/python/transcribe_file.py", "--fast", "--ca",
                          emu.ca_file, emu.wss, emulator_process.PROJECT, CLIP], work)
    if got.strip() != expected:
        fail("transcribe_file.py printed %r, expected %r" % (got, expected))
    say("examples/python/microphone.py (token) against the emulator")
    token = run([py, "-c", "import sys, vessik_speech as vs; print(vs.get_token(*sys.argv[1:6], "
                 "ca_file=sys.argv[6]))", emu.https, emulator_process.USER,
                 emulator_process.PASSWORD, emulator_process.DOMAIN, emulator_process.PROJECT,
                 emu.ca_file], work).strip()
    with open(CLIP, "rb") as clip:
        clip.seek(44)
        got = run(["env", "RASR_TOKEN=" + token, py, ROOT + "/examples/python/microphone.py",
                   "--ca", emu.ca_file, emu.wss, emulator_process.PROJECT], work, stdin=clip)
    if got.strip() != expected:
        fail("microphone.py printed %r, expected %r" % (got, expected))
    check_subtitles(py, work, emu, token, expected)
    print(expected)


def read_srt(text):
    """The cues of an SRT text as (start ms, end ms, text); fails on any malformed block."""
    cues = []
    for n, block in enumerate(text.split("\n\n")[:-1], 1):
        lines = block.split("\n")
        times = re.fullmatch(r"(\d\d):(\d\d):(\d\d),(\d{3}) --> (\d\d):(\d\d):(\d\d),(\d{3})",
                             lines[1] if len(lines) > 2 else "")
        if lines[0] != str(n) or not times or not all(lines[2:]):
            fail("SRT block %d is malformed: %r" % (n, block))
        t = [int(x) for x in times.groups()]
        cues.append((((t[0] * 60 + t[1]) * 60 + t[2]) * 1000 + t[3],
                     ((t[4] * 60 + t[5]) * 60 + t[6]) * 1000 + t[7], " ".join(lines[2:])))
    if not text.endswith("\n\n") and text:
        fail("the SRT text does not end with a blank line: %r" % text[-40:])
    return cues


def check_subtitles(py, work, emu, token, expected):
    """examples/python/subtitles.py on a folder of two copies of the clip in subfolders: one cue
    each, its text the probe engine's, its times in the file."""
    say("examples/python/subtitles.py (token) on a folder against the emulator")
    folder = os.path.join(work, "recordings")
    for sub in ("a", "b/c"):
        run(["mkdir", "-p", os.path.join(folder, sub)], work)
        run(["cp", CLIP, os.path.join(folder, sub, "clip.wav")], work)
    run(["env", "RASR_TOKEN=" + token, py, ROOT + "/examples/python/subtitles.py", "--ca",
         emu.ca_file, emu.wss, emulator_process.PROJECT, folder], work)
    with wave.open(CLIP) as w:
        clip_ms = w.getnframes() * 1000 // w.getframerate()
    for sub in ("a", "b/c"):
        with open(os.path.join(folder, sub, "clip.srt"), encoding="utf-8") as f:
            cues = read_srt(f.read())
        if [c[2] for c in cues] != [expected] or not 0 <= cues[0][0] <= cues[0][1] <= clip_ms:
            fail("%s/clip.srt holds %r, expected one cue of %r within %d ms" %
                 (sub, cues, expected, clip_ms))


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[-1])
    wheel, emulator = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    with tempfile.TemporaryDirectory(prefix="rasr-wheel-check-") as work:
        if os.path.isdir(wheel):
            say("building the wheel from %s" % wheel)
            wheel = subprocess.run([sys.executable, ROOT + "/python/build_wheel.py", wheel,
                                    os.path.join(work, "dist")], check=True, text=True,
                                   stdout=subprocess.PIPE).stdout.strip()
        version = check_wheel(wheel, os.path.join(work, "unpacked"))
        say("%s: tag, metadata, bundled libraries with RUNPATH $ORIGIN" % os.path.basename(wheel))
        user = os.path.join(work, "user")
        os.makedirs(user)
        shutil.copy(wheel, user)
        wheel = os.path.join(user, os.path.basename(wheel))
        certs = os.path.join(work, "certs")
        emulator_process.make_certs(emulator, certs)
        if os.geteuid() == 0:
            shutil.chown(user, "nobody", "nogroup")
            os.chmod(work, 0o755)
            os.chmod(certs, 0o755)
        with emulator_process.EmulatorProcess(emulator, certs) as emu:
            check_venv(wheel, version, user, emu)
    say("OK")


if __name__ == "__main__":
    main()
