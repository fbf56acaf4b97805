#!/usr/bin/env bash
# check_pkcs11_exclusions.sh PROGRAM PATTERN [PROGRAM PATTERN...]: every
# exclusion of the PKCS#11 run still names at least one case of its program.
# A case renamed or removed would leave its line behind, excluding nothing,
# and the next case to take its name would be left out unseen.
set -euo pipefail
stale=0
while [ $# -ge 2 ]; do
  program=$1 pattern=$2
  shift 2
  if ! "$program" --gtest_list_tests --gtest_filter="$pattern" | grep -q '^  '; then
    echo "no case of $(basename "$program") matches the exclusion '$pattern'" >&2
    stale=1
  fi
done
[ $stale -eq 0 ] && echo "every exclusion names a case"
exit $stale
