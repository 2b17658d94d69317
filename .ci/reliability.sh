#!/bin/sh
# Reliability checks, run after the quick test run: the whole test suite
# with AddressSanitizer plus UndefinedBehaviorSanitizer and again with
# ThreadSanitizer, the command-line and telnet-stream fuzzers for a bounded time, and the soak
# test, once as root and once as a user without privileges. Each has its own
# build directory. Any failure ends the script with a non-zero status.
set -eu
cd "$(dirname "$0")/.."
. .ci/lib.sh
ci_take_disposable_flag "$@"

JOBS="$(nproc)"
FUZZ_SECONDS="${FUZZ_SECONDS:-90}"
TELNET_FUZZ_SECONDS="${TELNET_FUZZ_SECONDS:-60}"

export DEBIAN_FRONTEND=noninteractive
# g++ brings the sanitizer runtimes; clang and its runtime bring libFuzzer.
ci_install g++ cmake googletest libgtest-dev clang-14 libclang-rt-14-dev util-linux passwd

section() { printf '\n=== %s (%s)\n' "$1" "$(date +%H:%M:%S)"; }

# ThreadSanitizer's runtime cannot map its shadow memory on kernels that
# randomise more address bits than it expects; running without address-space
# randomisation avoids that where the system allows it (containers may not).
NORAND=""
if setarch "$(uname -m)" -R true 2>/dev/null; then
  NORAND="setarch $(uname -m) -R"
fi

section "AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSERIALGATE_SANITIZE=address,undefined
cmake --build build-asan -j"$JOBS"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$JOBS"

# A process that exits while detached workers are still on their way out
# is held by ThreadSanitizer for atexit_sleep_ms (a second by default) to
# catch races with the static destructors. A tenth of a second still
# catches them, and keeps the idle stop within what the tests allow it.
section "ThreadSanitizer"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSERIALGATE_SANITIZE=thread
cmake --build build-tsan -j"$JOBS"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:atexit_sleep_ms=100 \
  $NORAND ctest --test-dir build-tsan --output-on-failure -j"$JOBS"

section "Command-line fuzzer, ${FUZZ_SECONDS} s"
cmake -S fuzz -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-14
cmake --build build-fuzz -j"$JOBS"
# New inputs go to a scratch directory; the corpus in the repository stays
# the small seed set.
scratch="$(mktemp -d)"
soakdir=""
trap 'rm -rf "$scratch" ${soakdir:+"$soakdir"}' EXIT
build-fuzz/flags_fuzzer -dict=fuzz/flags.dict -max_total_time="$FUZZ_SECONDS" -max_len=256 -timeout=10 \
  -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=build-fuzz/ "$scratch" fuzz/corpus

section "Telnet stream fuzzer, ${TELNET_FUZZ_SECONDS} s"
telnet_scratch="$scratch/telnet"
mkdir -p "$telnet_scratch"
build-fuzz/telnet_fuzzer -dict=fuzz/telnet.dict -max_total_time="$TELNET_FUZZ_SECONDS" -max_len=4096 \
  -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=build-fuzz/ "$telnet_scratch"

section "Soak test"
cmake -S . -B build-soak -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSERIALGATE_SOAK=ON
cmake --build build-soak -j"$JOBS" --target soak_tests
ctest --test-dir build-soak -L soak --verbose

# Root gets past what stops every other user: a tty another opener left
# exclusive, file permissions. The same soak as a user without privileges,
# from a directory of its own that the user can read, as the checkout may
# not be.
section "Soak test as an unprivileged user"
SOAK_USER=sgsoak
if ! id -u "$SOAK_USER" >/dev/null 2>&1; then
  ci_require_disposable "creates the system user $SOAK_USER (make it, or pass --disposable)"
  useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$SOAK_USER"
fi
soakdir="$(mktemp -d)"
cp build-soak/serialgate build-soak/tests/soak/soak_tests "$soakdir"/
chmod 755 "$soakdir" "$soakdir"/*
(
  cd "$soakdir"
  SERIALGATE_BIN="$soakdir/serialgate" timeout 900 \
    setpriv --reuid="$SOAK_USER" --regid="$SOAK_USER" --init-groups --no-new-privs -- ./soak_tests
)

section "Reliability checks passed"
