#!/bin/bash
# The discovered tests of a program whose tests pass, skip, skip and then exit non-zero, and fail,
# run by ctest as `make test` runs them: each must end as the table below says.
discover=$1 probe=$2 work=$3
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1
cat > CTestTestfile.cmake <<CTEST
include("$discover")
gtest_discover_tests_impl(TEST_EXECUTABLE "$probe" TEST_WORKING_DIR "$work" TEST_LIST probe_TESTS
                          CTEST_FILE "$work/probe_tests.cmake" TEST_DISCOVERY_TIMEOUT 60)
include("$work/probe_tests.cmake")
CTEST
ctest --no-tests=error > ctest.out 2>&1
status=0
while read -r test outcome; do
  if grep -Eq "SkipProbe\.$test \.+ *$outcome" ctest.out; then
    echo "$test: $outcome"
  else
    echo "$test: not $outcome"; status=1
  fi
done <<'TABLE'
Passes Passed
Skips \*\*\*Skipped
SkipsThenExitsNonZero \*\*\*Failed
Fails \*\*\*Failed
TABLE
[ $status = 0 ] || cat ctest.out
exit $status
