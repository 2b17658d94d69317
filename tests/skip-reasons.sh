#!/bin/sh
# Run by ctest after its tests (CTEST_CUSTOM_POST_TEST in the build tree's
# CTestCustom.cmake): prints the reason of each test that GoogleTest skipped
# in this run, one line each, below ctest's own list of the tests that did
# not run. The tests wrote them to the directory given (tests/skip_report.cpp),
# which ctest emptied before the run. It never fails.
dir=$1
set -- "$dir"/*
[ -e "$1" ] || exit 0
echo "Why they did not run (GoogleTest's reasons):"
cat "$@" | sort | sed 's/^/\t/'
exit 0
