#!/bin/bash
# Configures the link fixture once per case: "fine" must configure, every other case must fail
# naming the refused link.
layering=$1 work=$2
status=0
while read -r case expect; do
  rm -rf "$work/$case"
  out=$(cmake -S "$(dirname "$0")" -B "$work/$case" -DTD_LAYERING="$layering" -DCASE="$case" 2>&1)
  rc=$?
  if [ "$expect" = fine ] && [ $rc -ne 0 ]; then
    echo "$case: refused, should configure:"; echo "$out"; status=1
  elif [ "$expect" != fine ] && { [ $rc -eq 0 ] || ! grep -q -- "$expect" <<<"$out"; }; then
    echo "$case: configured (exit $rc), should be refused naming '$expect':"; echo "$out"; status=1
  else
    echo "$case: $expect"
  fi
  rm -rf "${work:?}/$case"
done <<'CASES'
fine fine
upward td_mid links td_high
sideways td_high links td_side
library_to_component tdlib_low links td_mid
tests_beyond_their_table td_side_tests links td_high
misspelt_in_a_component links 'td_mdi', which is no target
misspelt_in_a_program links 'tdlib_lwo', which is no target
CASES
exit $status
