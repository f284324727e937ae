# shellcheck shell=bash
# Shared by .ci/install-check (a `cmake --install` prefix) and .ci/package-check (the .deb files
# unpacked into a scratch root): what an application and a user of the tools get from a tree
# laid out under PREFIX. Source it after cli/demo-lib.sh, with WORK (a scratch directory) and
# fail() defined; it defines functions only.

# WebSocket++, Asio and RapidJSON are the library's own business: an application compiles against
# the package without them. They are installed in /usr/include on a build machine, so it is not
# enough that the compilations succeed: the headers each one reads (-H) must not include them.
THIRD_PARTY='/(websocketpp|asio|rapidjson)/|/asio\.hpp$'
pulls_in_third_party() {  # FILE: the -H output of one compilation
  grep -E "^\.+ " "$1" | grep -E "$THIRD_PARTY"
}

# check_compile PREFIX LIBDIR: the exported symbols; every public header compiles on its own and
# includes no third-party header; the CMake package and the .pc file name none; the examples
# build through find_package (WORK/cmake-EX) and through pkg-config (WORK/pc-EX).
check_compile() {
  local prefix=$1 libdir=$2
  say "exported symbols"
  "$ROOT/.ci/symbols-check" "$prefix" >"$WORK/symbols.txt" || {
    cat "$WORK/symbols.txt"
    fail "unintended exported symbols"
  }
  tail -n 1 "$WORK/symbols.txt"

  export PKG_CONFIG_PATH=$libdir/pkgconfig
  say "every public header compiles on its own (pkg-config --cflags vessik-speech)"
  local -a cflags
  read -r -a cflags <<<"$(pkg-config --cflags vessik-speech)"
  local h
  for h in "$prefix"/include/vessik/speech/*.h; do
    printf '#include <vessik/speech/%s>\n' "$(basename "$h")" |
      c++ -std=c++17 -Wall -Wextra -Werror -fsyntax-only -H "${cflags[@]}" -x c++ - \
        2>"$WORK/headers.txt" || {
      cat "$WORK/headers.txt"
      fail "$(basename "$h") does not compile on its own"
    }
    ! pulls_in_third_party "$WORK/headers.txt" ||
      fail "$(basename "$h") includes WebSocket++, Asio or RapidJSON"
  done

  say "the C interface's header compiles as C11"
  printf '#include <vessik/speech/speech_c.h>\n' |
    cc -std=c11 -Wall -Wextra -Wpedantic -Werror -fsyntax-only "${cflags[@]}" -x c - ||
    fail "speech_c.h does not compile as C"

  say "the package names no WebSocket++, Asio or RapidJSON, and the examples include none"
  if grep -rEi 'websocketpp|asio|rapidjson' "$libdir/cmake/VessikSpeech" \
    "$libdir/pkgconfig/vessik-speech.pc" | grep -vE '^[^:]*:[[:space:]]*#'; then
    fail "the CMake package or the .pc file still asks for WebSocket++, Asio or RapidJSON"
  fi
  local src
  for src in "$ROOT"/examples/*/*.cpp; do
    c++ -std=c++17 -fsyntax-only -H "${cflags[@]}" "$src" 2>"$WORK/headers.txt" || {
      cat "$WORK/headers.txt"
      fail "$src does not compile against the package"
    }
    ! pulls_in_third_party "$WORK/headers.txt" ||
      fail "$src includes WebSocket++, Asio or RapidJSON through the package"
  done

  local ex
  for ex in stream oneshot subtitles; do
    say "examples/$ex through find_package(VessikSpeech)"
    cmake -S "$ROOT/examples/$ex" -B "$WORK/cmake-$ex" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >"$WORK/cmake-$ex.log" 2>&1 || {
      cat "$WORK/cmake-$ex.log"
      fail "examples/$ex does not configure against the installed package"
    }
    cmake --build "$WORK/cmake-$ex" >>"$WORK/cmake-$ex.log" 2>&1 || {
      cat "$WORK/cmake-$ex.log"
      fail "examples/$ex does not build through find_package"
    }
    say "examples/$ex through pkg-config (make)"
    cp -r "$ROOT/examples/$ex" "$WORK/pc-$ex"
    make -s -C "$WORK/pc-$ex" CXXFLAGS="-O2 -Wall -Wextra -Werror" >"$WORK/pc-$ex.log" 2>&1 || {
      cat "$WORK/pc-$ex.log"
      fail "examples/$ex does not build through pkg-config"
    }
  done
}

# check_run BINDIR: the tools in BINDIR and the examples check_compile built, against the
# emulator of BINDIR (probe engine, so every result is exact). Stop the emulator on exit
# (stop_emulator). With PYROOT, the Python package installed under it too.
check_run() {
  local bin=$1 pyroot=${2:-}
  say "rasr-emulator (probe engine) and rasr from $bin"
  "$bin/rasr" --version
  ensure_certs "$bin/rasr-emulator" "$WORK/certs"
  local ca=$WORK/certs/ca.pem
  start_emulator "$bin/rasr-emulator" "$WORK/certs" "$WORK/emulator.log" --engine probe
  local port=$EMULATOR_PORT
  cd "$WORK" || fail "cannot enter $WORK"  # run.log lands here

  local token
  token=$(RASR_PASSWORD=$DEMO_PASSWORD "$bin/rasr" token --iam-url "https://127.0.0.1:$port" \
    --ca "$ca" --user "$DEMO_USER" --domain "$DEMO_DOMAIN" --project "$DEMO_PROJECT") ||
    fail "rasr token against the emulator"
  [[ -n "$token" ]] || fail "rasr token printed nothing"

  # The probe engine reports each sentence as "bytes=N crc32=X" over its audio: with no silence
  # in the clip, one sentence of all of it.
  local clip=/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0880.wav
  local expected got build
  expected=$(python3 -c '
import sys, zlib
d = open(sys.argv[1], "rb").read()[44:]
print("bytes=%d crc32=%08x" % (len(d), zlib.crc32(d)))' "$clip")

  for build in cmake-stream pc-stream; do
    say "$build/stream_example against the emulator"
    got=$(RASR_TOKEN=$token "$WORK/$build/stream_example" "wss://127.0.0.1:$port" "$DEMO_PROJECT" \
      "$clip" "$ca") || fail "$build/stream_example exited non-zero"
    [[ "$got" == "$expected" ]] || fail "$build/stream_example printed '$got', expected '$expected'"
    echo "$got"
  done
  for build in cmake-oneshot pc-oneshot; do
    say "$build/oneshot_example against the emulator"
    got=$(RASR_ACCESS_KEY=$DEMO_AK RASR_SECRET_KEY=$DEMO_SK "$WORK/$build/oneshot_example" \
      "https://127.0.0.1:$port" "$DEMO_PROJECT" "$clip" "$ca") ||
      fail "$build/oneshot_example exited non-zero"
    [[ "$got" == "$expected" ]] || fail "$build/oneshot_example printed '$got', expected '$expected'"
    echo "$got"
  done

  for build in cmake-subtitles pc-subtitles; do
    say "$build/subtitles_example on a folder against the emulator"
    rm -rf "$WORK/recordings"
    mkdir -p "$WORK/recordings/a" "$WORK/recordings/b/c"
    cp "$clip" "$WORK/recordings/a/clip.wav"
    cp "$clip" "$WORK/recordings/b/c/clip.wav"
    RASR_TOKEN=$token "$WORK/$build/subtitles_example" "wss://127.0.0.1:$port" "$DEMO_PROJECT" \
      "$WORK/recordings" "$ca" >/dev/null || fail "$build/subtitles_example exited non-zero"
    check_srt "$WORK/recordings/a/clip.srt" "$expected" "$clip"
    check_srt "$WORK/recordings/b/c/clip.srt" "$expected" "$clip"
  done

  say "rasr stream and rasr recognize"
  got=$(RASR_TOKEN=$token "$bin/rasr" stream --fast --text --service-host "wss://127.0.0.1:$port" \
    --project "$DEMO_PROJECT" --ca "$ca" "$clip") || fail "rasr stream exited non-zero"
  [[ "$got" == "$expected" ]] || fail "rasr stream printed '$got', expected '$expected'"
  got=$(RASR_SECRET_KEY=$DEMO_SK "$bin/rasr" recognize --access-key "$DEMO_AK" \
    --service-host "https://127.0.0.1:$port" --project "$DEMO_PROJECT" --ca "$ca" "$clip") ||
    fail "rasr recognize exited non-zero"
  [[ "$got" == "$expected" ]] || fail "rasr recognize printed '$got', expected '$expected'"

  [[ -z "$pyroot" ]] || check_python "$pyroot" "$port" "$ca" "$token" "$clip" "$expected"

  ! grep -q -e "$DEMO_SK" -e "$DEMO_PASSWORD" -e "$token" "$WORK/run.log" "$WORK/emulator.log" ||
    fail "a secret reached run.log or the emulator's output"
}

# check_srt FILE EXPECTED CLIP: FILE holds one well-formed SRT cue of EXPECTED within CLIP's length.
check_srt() {
  local file=$1 expected=$2 clip=$3 got
  got=$(python3 -c '
import re, sys, wave
text = open(sys.argv[1], encoding="utf-8").read()
m = re.fullmatch(r"1\n(\d\d):(\d\d):(\d\d),(\d{3}) --> (\d\d):(\d\d):(\d\d),(\d{3})\n(.+)\n\n", text)
with wave.open(sys.argv[2]) as w:
    clip_ms = w.getnframes() * 1000 // w.getframerate()
if m:
    t = [int(x) for x in m.groups()[:8]]
    a = ((t[0] * 60 + t[1]) * 60 + t[2]) * 1000 + t[3]
    b = ((t[4] * 60 + t[5]) * 60 + t[6]) * 1000 + t[7]
    print(m.group(9) if 0 <= a <= b <= clip_ms else "times %d..%d outside %d ms" % (a, b, clip_ms))
else:
    print("not one SRT cue: %r" % text[:200])' "$file" "$clip") || fail "cannot read $file"
  [[ "$got" == "$expected" ]] || fail "$file: '$got', expected '$expected'"
}

# check_python PYROOT PORT CA TOKEN CLIP EXPECTED: the package imports from PYROOT with nothing of
# the build tree, finds its library there, and both Python examples print EXPECTED.
check_python() {
  local pyroot=$1 port=$2 ca=$3 token=$4 clip=$5 expected=$6 pydir got
  say "Python package: import from $pyroot, then the examples against the emulator"
  pydir=$(dirname "$(find "$pyroot" -type d -name vessik_speech -path '*-packages/*' | head -n 1)")
  [[ -d "$pydir/vessik_speech" ]] || fail "the Python package vessik_speech was not installed"
  # Debian's interpreter, with nothing of the build tree: the package must find its own library.
  local -a py=(env -u VESSIK_SPEECH_LIBRARY PYTHONPATH="$pydir" /usr/bin/python3)
  got=$("${py[@]}" -c 'import vessik_speech; print(vessik_speech.__file__, vessik_speech._native.lib._name)') ||
    fail "python3 -c 'import vessik_speech' from $pyroot"
  [[ "$got" == "$pydir/vessik_speech/"*" $pyroot/"* ]] || fail "the package or its library came from elsewhere: $got"
  got=$(RASR_TOKEN=$token "${py[@]}" "$ROOT/examples/python/transcribe_file.py" --fast --ca "$ca" \
    "wss://127.0.0.1:$port" "$DEMO_PROJECT" "$clip" 2>/dev/null) || fail "transcribe_file.py exited non-zero"
  [[ "$got" == "$expected" ]] || fail "transcribe_file.py printed '$got', expected '$expected'"
  got=$(tail -c +45 "$clip" | RASR_ACCESS_KEY=$DEMO_AK RASR_SECRET_KEY=$DEMO_SK "${py[@]}" \
    "$ROOT/examples/python/microphone.py" --ca "$ca" "wss://127.0.0.1:$port" "$DEMO_PROJECT" 2>/dev/null) ||
    fail "microphone.py exited non-zero"
  [[ "$got" == "$expected" ]] || fail "microphone.py printed '$got', expected '$expected'"
  rm -rf "$WORK/recordings"
  mkdir -p "$WORK/recordings/a"
  cp "$clip" "$WORK/recordings/a/clip.wav"
  RASR_TOKEN=$token "${py[@]}" "$ROOT/examples/python/subtitles.py" --ca "$ca" \
    "wss://127.0.0.1:$port" "$DEMO_PROJECT" "$WORK/recordings" >/dev/null ||
    fail "subtitles.py exited non-zero"
  check_srt "$WORK/recordings/a/clip.srt" "$expected" "$clip"
  echo "$got"
}
