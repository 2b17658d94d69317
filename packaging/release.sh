#!/bin/bash
# Builds the release artifacts into out/ from fresh build trees:
#   serialgate_<version>_<arch>.deb   (CPack, from build-release-linux)
#   serialgate-<version>-win64.zip    (CPack, cross-built in build-release-win
#                                      with cmake/mingw-w64.cmake)
#   SHA256SUMS
#
#   DEBFULLNAME="Your Name" DEBEMAIL=you@example.org packaging/release.sh   # both
#
# The package's Maintainer and its changelog's address name whoever builds
# it, taken as Debian's own tools take it: DEBFULLNAME and DEBEMAIL, or
# DEBEMAIL alone as "Name <address>"; --maintainer overrides both. Without
# any of them it stops at once and says which to set.
#
# Options, which combine:
#   --maintainer "Name <address>"             # the maintainer, whatever DEBEMAIL says
#   packaging/release.sh --win-exe PATH       # zip an already built serialgate.exe
#   packaging/release.sh --no-windows         # the .deb alone
#   packaging/release.sh --out DIR            # elsewhere than out/
#   packaging/release.sh --linux-build DIR    # build the .deb in DIR
#   packaging/release.sh --print-maintainer   # print the maintainer it would name, and exit
#
# The .deb is built with the flags Debian builds its own packages with
# (dpkg-buildflags, all hardening on).
# Needs cmake, g++, make, dpkg-dev (dpkg-shlibdeps, dpkg-buildflags), file and gzip; for the zip,
# g++-mingw-w64-x86-64-posix, and groff for the plain-text manual.
set -euo pipefail
cd "$(dirname "$0")/.."

OUT=out
LINUX_BUILD=build-release-linux
WIN_EXE=
WINDOWS=1
MAINTAINER=
PRINT_MAINTAINER=
while [ $# -gt 0 ]; do
  case $1 in
    --maintainer) MAINTAINER=$2; shift 2 ;;
    --out) OUT=$2; shift 2 ;;
    --win-exe) WIN_EXE=$2; shift 2 ;;
    --linux-build) LINUX_BUILD=$2; shift 2 ;;
    --no-windows) WINDOWS=0; shift ;;
    --print-maintainer) PRINT_MAINTAINER=1; shift ;;
    -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "release: unknown argument $1" >&2; exit 2 ;;
  esac
done
# Debian's convention (dch, debchange): DEBFULLNAME names, DEBEMAIL is the
# address, or "Name <address>" when DEBFULLNAME is unset.
if [ -z "$MAINTAINER" ]; then
  case ${DEBEMAIL:-} in
    '')
      if [ -n "${DEBFULLNAME:-}" ]; then
        echo "release: no maintainer address: set DEBEMAIL (or pass --maintainer \"Name <address>\")" >&2
      else
        echo "release: no maintainer: set DEBFULLNAME and DEBEMAIL (or pass --maintainer \"Name <address>\")" >&2
      fi
      exit 2 ;;
    *'<'*'>')
      if [ -n "${DEBFULLNAME:-}" ]; then
        MAINTAINER="$DEBFULLNAME <${DEBEMAIL#*<}"
      else
        MAINTAINER=$DEBEMAIL
      fi ;;
    *)
      if [ -z "${DEBFULLNAME:-}" ]; then
        echo "release: DEBEMAIL is an address without a name: set DEBFULLNAME (or pass --maintainer \"Name <address>\")" >&2
        exit 2
      fi
      MAINTAINER="$DEBFULLNAME <$DEBEMAIL>" ;;
  esac
fi
case $MAINTAINER in
  ?*' <'?*@?*'>') ;;
  *) echo "release: the maintainer must read \"Name <address>\", not \"$MAINTAINER\"" >&2; exit 2 ;;
esac
if [ -n "$PRINT_MAINTAINER" ]; then
  echo "$MAINTAINER"
  exit 0
fi
if [ -n "$WIN_EXE" ] && [ ! -f "$WIN_EXE" ]; then
  echo "release: no such file: $WIN_EXE" >&2
  exit 2
fi

JOBS=${JOBS:-2}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
shopt -s nullglob
# Artifacts of an earlier run would end up in SHA256SUMS.
rm -f "$OUT"/serialgate_*.deb "$OUT"/serialgate-*-win64.zip "$OUT"/SHA256SUMS

fresh_build() {
  local dir=$1
  shift
  rm -rf "$dir"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DSERIALGATE_TESTS=OFF "$@"
  cmake --build "$dir" -j"$JOBS"
}

# A mingw executable that imports its C++ runtime from DLLs would not start
# on a machine without them; the build links it statically.
check_windows_imports() {
  local exe=$1 objdump
  objdump=$(command -v x86_64-w64-mingw32-objdump || command -v objdump || true)
  if [ -z "$objdump" ]; then
    echo "release: no objdump; not checking the DLLs $exe needs" >&2
    return 0
  fi
  local foreign
  foreign=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | grep -i '^lib' || true)
  if [ -n "$foreign" ]; then
    echo "release: $exe needs DLLs that Windows does not have: $foreign" >&2
    exit 1
  fi
}

# A given executable is checked before anything is built.
[ -n "$WIN_EXE" ] && [ "$WINDOWS" = 1 ] && check_windows_imports "$WIN_EXE"

# --- Debian package ------------------------------------------------------------
deb_flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
CXXFLAGS="$(deb_flags CXXFLAGS) $(deb_flags CPPFLAGS)" LDFLAGS="$(deb_flags LDFLAGS)" \
  fresh_build "$LINUX_BUILD" -DCMAKE_INSTALL_PREFIX=/usr "-DSERIALGATE_MAINTAINER=$MAINTAINER"
(cd "$LINUX_BUILD" && cpack -G DEB)
cp "$LINUX_BUILD"/serialgate_*.deb "$OUT"/
VERSION=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$LINUX_BUILD"/CPackConfig.cmake)

# --- Windows zip ---------------------------------------------------------------
if [ "$WINDOWS" = 1 ] && [ -z "$WIN_EXE" ]; then
  if [ ! -f cmake/mingw-w64.cmake ]; then
    echo "release: cmake/mingw-w64.cmake is missing; build serialgate.exe elsewhere and" \
         "pass --win-exe PATH, or use --no-windows" >&2
    exit 1
  fi
  fresh_build build-release-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
  check_windows_imports build-release-win/serialgate.exe
  (cd build-release-win && cpack -G ZIP)
  cp build-release-win/serialgate-*-win64.zip "$OUT"/
elif [ "$WINDOWS" = 1 ]; then
  # The same layout as the CPack zip, around a given executable.
  name=serialgate-$VERSION-win64
  stage=$(mktemp -d)
  trap 'rm -rf "$stage"' EXIT
  mkdir "$stage/$name"
  cp "$WIN_EXE" "$stage/$name/serialgate.exe"
  cp README.md LICENSE "$stage/$name/"
  if command -v groff >/dev/null; then
    # The manual as the build made it, its footer naming the version.
    cmake -DGROFF="$(command -v groff)" -DIN="$LINUX_BUILD/manual/serialgate.1" \
      -DOUT="$stage/$name/serialgate.txt" -P packaging/render-manual.cmake
  fi
  rm -f "$OUT/$name.zip"
  (cd "$stage" && cmake -E tar cf "$OUT/$name.zip" --format=zip "$name")
fi

(cd "$OUT" && sha256sum serialgate_*.deb serialgate-*-win64.zip >SHA256SUMS)
echo
echo "release: artifacts in $OUT:"
(cd "$OUT" && ls -l && cat SHA256SUMS)
