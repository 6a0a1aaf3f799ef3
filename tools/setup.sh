#!/usr/bin/env bash
# The two set-up commands of the README.
#   tools/setup.sh demo   install what is needed, build, run a demonstration session
#   tools/setup.sh test   install what is needed, build, run every test
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc)
what=${1:-}

configure_build() {  # dir, extra cmake arguments...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  ninja -C "$dir" -j "$jobs"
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
    echo "== build and run all tests"
    configure_build build
    (cd build && ctest -j "$jobs" --timeout 300 --output-on-failure) || status=1
    echo "== unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
    configure_build build-asan -DSANITIZE=address -DQV_BENCH=OFF
    (cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
       ctest -j "$jobs" -L unit --timeout 300 --output-on-failure) || status=1
    echo "== the runtime, tunnel and service unit tests under ThreadSanitizer"
    cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=thread -DQV_BENCH=OFF >/dev/null
    ninja -C build-tsan -j "$jobs" unit_common unit_tunnel unit_service
    (cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
       ctest -j "$jobs" -L unit --timeout 300 --output-on-failure) || status=1
    echo "== fuzz targets, short smoke run"
    configure_build build-fuzz -DQV_FUZZ=ON -DQV_BENCH=OFF \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
    bash tools/fuzz-smoke.sh build-fuzz || status=1
    exit $status
    ;;
  *)
    echo "usage: $0 demo|test" >&2
    exit 2
    ;;
esac
