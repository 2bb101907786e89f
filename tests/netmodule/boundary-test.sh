#!/usr/bin/env bash
# The program links none of libcurl's chain: those libraries come with the network module, whose
# only visible symbol is its entry point.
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
only_module=$(comm -13 <(echo "$program_libraries") <(libraries "$module"))
grep -q '^libcurl' <<<"$only_module" || fail "the module does not bring libcurl"

exported=$(nm -D --defined-only "$module" | awk '$2 ~ /^[TDBRVW]$/ { print $3 }')
[ "$exported" = quillbox_network_module ] ||
    fail "the module exports more than its entry point: $(tr '\n' ' ' <<<"$exported")"

[ "$failures" -eq 0 ] || exit 1
echo "boundary: ok (the program loads $(wc -l <<<"$program_libraries") libraries; the module" \
    "brings $(wc -l <<<"$only_module") more, libcurl among them)"
