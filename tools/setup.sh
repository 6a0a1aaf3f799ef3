#!/usr/bin/env bash
# The two set-up commands of the README.
#   tools/setup.sh demo   install what is needed, build, run a demonstration session
#   tools/setup.sh test   install what is needed, build, run every test
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc)
what=${1:-}

# Line tables are enough for the sanitizers' and gdb's stack traces, and
# build much faster than full debug information.
configure() {  # dir, extra cmake arguments...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" "$@" >/dev/null
}

configure_build() {  # dir, extra cmake arguments...
  configure "$@"
  ninja -C "$1" -j "$jobs"
}

started=$SECONDS
stage() {  # prints the time the previous stage took, then the new stage's title
  echo "   (at $((SECONDS - started)) s)"
  echo "== $*"
}

case "$what" in
  demo)
    bash tools/install-deps.sh
    configure_build build -DQV_TESTS=OFF -DQV_BENCH=OFF
    bash tools/demo.sh build/QuorvaneConnect
    ;;
  test)
    bash tools/install-deps.sh
    status=0
    stage "build and run all tests"
    configure_build build
    (cd build && ctest -j "$jobs" -LE program --timeout 300 --output-on-failure) || status=1
    # One clang build serves both: the unit tests under ASan+UBSan, and the
    # fuzz targets (the same libraries, with libFuzzer's coverage as well).
    stage "unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
    configure build-asan -DSANITIZE=address -DQV_FUZZ=ON -DQV_BENCH=OFF \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
    ninja -C build-asan -j "$jobs" unit_tests fuzzers
    (cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
       ctest -j "$jobs" -L program --output-on-failure) || status=1
    stage "fuzz targets, short smoke run"
    bash tools/fuzz-smoke.sh build-asan || status=1
    stage "the runtime, tunnel and service unit tests under ThreadSanitizer"
    configure build-tsan -DSANITIZE=thread -DQV_BENCH=OFF
    ninja -C build-tsan -j "$jobs" unit_common unit_tunnel unit_service
    (cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
       ctest -j "$jobs" -L program -R '^unit_(common|tunnel|service)$' --output-on-failure) || status=1
    stage "done"
    exit $status
    ;;
  *)
    echo "usage: $0 demo|test" >&2
    exit 2
    ;;
esac
