#!/usr/bin/env bash
# Cross-builds serialgate.exe, win_selftest.exe and the tests' helper
# unread_stderr.exe with mingw-w64 and runs the end-to-end tests and the
# self-test under Wine (docs/windows.md).
# Called by .ci/run after apt-get update; exits non-zero on any failure.
# Build directories: build-win (the .exe files), build-wine-tests (the
# native test driver); the Wine prefix lives in build-wine-tests too.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
. .ci/lib.sh
ci_take_disposable_flag "$@"

export DEBIAN_FRONTEND=noninteractive
# python3-serial: the RFC 2217 cases drive the program with its client.
ci_install --no-install-recommends cmake g++ make libgtest-dev g++-mingw-w64-x86-64-posix wine wine64 \
  python3 python3-serial >/dev/null

jobs="${SERIALGATE_JOBS:-2}"

echo "== cross-building serialgate.exe"
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-win -j"$jobs"
exe="$root/build-win/serialgate.exe"
selftest="$root/build-win/win_selftest.exe"
unread="$root/build-win/unread_stderr.exe"

# Static executables: only DLLs every Windows has.
for bin in "$exe" "$selftest" "$unread"; do
  dlls="$(x86_64-w64-mingw32-objdump -p "$bin" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)"
  echo "$(basename "$bin") imports: $(echo $dlls)"
  for dll in $dlls; do
    case "$dll" in
      kernel32.dll | msvcrt.dll | ws2_32.dll) ;;
      *)
        echo "$(basename "$bin") needs $dll, which is not a system DLL" >&2
        exit 1
        ;;
    esac
  done
done

echo "== building the Wine test driver"
cmake -S tests/wine -B build-wine-tests -DSERIALGATE_EXE="$exe" -DSERIALGATE_SELFTEST_EXE="$selftest" >/dev/null
cmake --build build-wine-tests -j"$jobs"

echo "== preparing Wine"
export WINEPREFIX="$root/build-wine-tests/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >"$root/build-wine-tests/wineboot.log" 2>&1
fi
# One persistent server for all the test processes, started once the one
# that wineboot (or an earlier run) left has gone; stopped however we leave.
# It prints its whole state to standard error when it ends: keep that apart.
# A persistent server left by a run that was killed would never go: a
# minute, then it is ended.
timeout 60 wineserver -w || wineserver -k || true
wineserver -p 2>"$root/build-wine-tests/wineserver.log"
trap 'wineserver -k 2>>"$root/build-wine-tests/wineserver.log" || true' EXIT

echo "== running the end-to-end tests and the self-test under Wine"
# A run takes well under a minute. Each test has a watchdog of its own (it
# ends the run and its programs, naming the test); this limit is the last
# resort, and the trap then ends what Wine runs.
timeout 600 "$root/build-wine-tests/wine_e2e_tests" --gtest_color=no
