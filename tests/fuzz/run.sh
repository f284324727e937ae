#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, ASan and UBSan into build-fuzz/ and runs each one for a
# bounded time over a copy of its committed corpus. Fails on any crash, leak, sanitizer report or
# violated property; the input that found it is kept under build-fuzz/findings/<target>/.
#
# The targets run side by side, so the wall time is about N seconds plus the build.
#
# usage: tests/fuzz/run.sh [--seconds=N] [TARGET...]
#   --seconds=N  time per target (default 60)
#   TARGET       e.g. uri_fuzz; default: every tests/fuzz/*_fuzz.cpp
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$ROOT/build-fuzz
SECONDS_PER_TARGET=60
TARGETS=()
for a in "$@"; do
  case "$a" in
    --seconds=*) SECONDS_PER_TARGET=${a#--seconds=} ;;
    -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
    -*) echo "unknown option: $a" >&2; exit 2 ;;
    *) TARGETS+=("$a") ;;
  esac
done
[[ "$SECONDS_PER_TARGET" =~ ^[0-9]+$ ]] || { echo "--seconds needs a whole number" >&2; exit 2; }

if [[ ${#TARGETS[@]} -eq 0 ]]; then
  for src in "$ROOT"/tests/fuzz/*_fuzz.cpp; do
    TARGETS+=("$(basename "$src" .cpp)")
  done
fi

say() { printf '==> %s\n' "$*" >&2; }

werror=OFF
[[ "${CI:-}" == "true" ]] && werror=ON
if [[ ! -f "$BUILD/build.ninja" ]]; then
  say "configuring $BUILD (clang, address,undefined, libFuzzer)"
  CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DRASR_SANITIZE=address,undefined -DRASR_FUZZ=ON -DRASR_WERROR=$werror \
    -DRASR_BUILD_BENCH=OFF >/dev/null
fi
say "building ${TARGETS[*]}"
cmake --build "$BUILD" --target "${TARGETS[@]}"

export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"

# One target: fuzz a scratch copy of the corpus (new inputs stay out of the source tree).
run_one() {
  local target=$1 name=${1%_fuzz}
  local work=$BUILD/fuzz-work/$target findings=$BUILD/findings/$target
  rm -rf "$work"
  mkdir -p "$work/corpus" "$findings"
  cp -r "$ROOT/tests/fuzz/corpus/$name/." "$work/corpus/"
  local opts=(-max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 -max_len=4096
              -print_final_stats=1 -artifact_prefix="$findings/")
  [[ -f "$ROOT/tests/fuzz/$name.dict" ]] && opts+=(-dict="$ROOT/tests/fuzz/$name.dict")
  # The library logs to run.log in the working directory; the fuzzers capture it in memory, but
  # keep anything else they write out of the checkout.
  if (cd "$work" && "$BUILD/tests/fuzz/$target" "${opts[@]}" corpus >"$work/log" 2>&1); then
    printf '%s: ok (%s runs)\n' "$target" "$(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$work/log" | grep -o '[0-9]*$')"
  else
    printf '%s: FAILED, see %s and %s\n' "$target" "$work/log" "$findings" >&2
    tail -n 60 "$work/log" >&2
    return 1
  fi
}

say "fuzzing ${#TARGETS[@]} targets for ${SECONDS_PER_TARGET}s each"
failed=0
pids=()
for target in "${TARGETS[@]}"; do
  run_one "$target" &
  pids+=($!)
done
for pid in "${pids[@]}"; do
  wait "$pid" || failed=1
done
if [[ $failed -ne 0 ]]; then
  say "fuzzing found problems"
  exit 1
fi
say "fuzzing: no findings"
