#!/usr/bin/env bash
# The program links none of libcurl's chain: those libraries load only into the network module,
# a program of its own.
#
#   boundary-test.sh PROGRAM MODULE
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 PROGRAM MODULE" >&2; exit 2; }
program=$1 module=$2

libraries() { ldd "$1" | awk '/=>/ { print $1 }' | sort -u; }
failures=0
fail() {
    echo "boundary: FAIL $*" >&2
    failures=$((failures + 1))
}

needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
if grep -q '^libcurl' <<<"$needed"; then
    fail "the program links libcurl itself: $(tr '\n' ' ' <<<"$needed")"
fi
program_libraries=$(libraries "$program")
grep -q '^libcurl' <<<"$program_libraries" && fail "libcurl loads with the program"
grep -q '^libQt' <<<"$(libraries "$module")" && fail "the module loads Qt"
only_module=$(comm -13 <(echo "$program_libraries") <(libraries "$module"))
grep -q '^libcurl' <<<"$only_module" || fail "the module does not bring libcurl"

[ "$failures" -eq 0 ] || exit 1
echo "boundary: ok (the program loads $(wc -l <<<"$program_libraries") libraries; the module" \
    "process brings $(wc -l <<<"$only_module") of its own, libcurl among them)"
