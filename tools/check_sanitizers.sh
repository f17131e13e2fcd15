#!/usr/bin/env bash
# Builds the tests with AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/ and runs
# them. Any report fails the run, including one from a test double or a test that passed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# Test discovery runs the test programs during the build, so the options apply there too.
# Reports go to files as well as being fatal: a report in a child program (the fake adb, the
# fake esptool) does not always fail the test that started it.
logs="$root/build-asan/sanitizer-logs"
rm -rf "$logs"
mkdir -p "$logs"
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:log_path=$logs/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$logs/ubsan"
export LSAN_OPTIONS="suppressions=$root/tools/lsan.supp:print_suppressions=0"

sanitize="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVEK_BUILD_TESTS=ON \
  -DCMAKE_CXX_FLAGS="$sanitize -O0" \
  -DCMAKE_EXE_LINKER_FLAGS="$sanitize" -DCMAKE_SHARED_LINKER_FLAGS="$sanitize" >/dev/null
cmake --build build-asan -j2

status=0
(cd build-asan && QT_QPA_PLATFORM=offscreen ctest -j2 --output-on-failure --timeout 600) || status=$?

if compgen -G "$logs/*" >/dev/null; then
  echo "Sanitizer reports:" >&2
  cat "$logs"/* >&2
  status=1
fi
exit "$status"
