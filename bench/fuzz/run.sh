#!/usr/bin/env bash
# Fuzzes the HTTP request path, the template engine and the policy matcher compiler for MINUTES each
# (default 5), under AddressSanitizer and UndefinedBehaviorSanitizer, in a build folder of its own.
#
#   bench/fuzz/run.sh [MINUTES] [TARGET...]      targets: http jinja matcher (default: all three)
#
# Prints, per target, how long it ran, how many inputs it tried and what it found; inputs that crashed,
# hung or misbehaved are kept in build-fuzz/findings/. Exits non-zero when anything was found.
set -uo pipefail
cd "$(dirname "$0")/../.."
minutes=${1:-5}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(http jinja matcher)

if [ ! -f build-fuzz/build.ninja ]; then
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALORAN_ASAN=ON -DTALORAN_UBSAN=ON \
    -DTALORAN_TESTS=OFF -DTALORAN_FUZZ=ON >/dev/null || exit 2
fi
cmake --build build-fuzz -j4 --target fuzz_driver || exit 2

mkdir -p build-fuzz/findings
status=0
for t in "${targets[@]}"; do
  (cd build-fuzz/findings &&
    ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      ../bin/fuzz_driver "$t" $((minutes * 60)) 2> >(tail -n 40 >&2))
  rc=$?
  if [ $rc -ne 0 ]; then
    status=1
    [ $rc -gt 1 ] && echo "$t: the run died (exit $rc); its input is in build-fuzz/findings/fuzz-crash-$t.bin"
  fi
done
exit $status
