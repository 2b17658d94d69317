#!/usr/bin/env bash
# The house style, checked: every C++ file as .clang-format lays it out, and
# no clang-tidy finding (.clang-tidy: bugprone, performance, concurrency) in
# the program's Linux sources. Any difference or finding fails the run; fix
# it, or format with `clang-format-14 -i FILE`.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
. .ci/lib.sh
ci_take_disposable_flag "$@"

export DEBIAN_FRONTEND=noninteractive
ci_install clang-format-14 clang-tidy-14 cmake g++ >/dev/null

echo "== clang-format"
mapfile -t files < <(git ls-files '*.cpp' '*.h')
clang-format-14 --dry-run --Werror "${files[@]}"
echo "${#files[@]} files formatted as .clang-format says"

echo "== clang-tidy"
# The Windows twins need the Windows headers; the Wine run builds them with
# -Wall -Wextra instead.
cmake -S . -B build-tidy -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DSERIALGATE_TESTS=OFF >/dev/null
mapfile -t sources < <(git ls-files 'src/*.cpp' 'tools/simdev.cpp' | grep -v '_win32\.cpp$')
for f in "${sources[@]}"; do
  # Only findings are worth printing; the count of checks it left out is not.
  if ! out=$(clang-tidy-14 -p build-tidy --quiet "$f" 2>&1); then
    echo "$out" | grep -v 'warnings generated' >&2 || true
    echo "clang-tidy: findings in $f" >&2
    exit 1
  fi
done
echo "${#sources[@]} sources without a finding"
