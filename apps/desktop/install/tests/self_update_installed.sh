#!/bin/sh
# The self-update of an installed program: installs the build tree into a
# temporary prefix and runs the updater's end-to-end test of the real
# program (a staged update handed over at start-up, installed by its
# installer and started) on that installed copy.
#
#   self_update_installed.sh CMAKE BUILD_DIR UPDATER_PROGRAM_TESTS
set -eu
cmake=$1 build=$2 tests=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$cmake" --install "$build" --prefix "$scratch/prefix" >/dev/null
status=0
TERVOX_TEST_INSTALL_DIR="$scratch/prefix/bin" "$tests" \
  --gtest_filter=RealProgramTest.TheStartUpHandsAStagedUpdateOverToItsInstaller >"$scratch/out" 2>&1 || status=$?
cat "$scratch/out"
[ "$status" -eq 0 ] || exit "$status"
# A filter that matched nothing would pass as well.
grep -q '^\[  PASSED  \] 1 test\.$' "$scratch/out"
