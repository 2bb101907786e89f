#!/usr/bin/env bash
# `cmake --install` into a scratch prefix, then the installed files checked the way a desktop and
# a software centre read them.
#
#   install-test.sh BUILD_DIR APP_ID ICON_SOURCE_DIR MODULE
#
# MODULE: the network module's path relative to the program's folder, where the program starts it.
set -euo pipefail

[ $# -eq 4 ] || { echo "usage: $0 BUILD_DIR APP_ID ICON_SOURCE_DIR MODULE" >&2; exit 2; }
build=$1 app_id=$2 icon_source=$3 module=$4
for tool in desktop-file-validate appstreamcli; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool (see TEST_PACKAGES)" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/quillbox-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "install: FAIL $*" >&2
    failures=$((failures + 1))
}

# A relative layout: the same install rules work under any prefix and staging folder.
DESTDIR="$work/stage" cmake --install "$build" --prefix /opt/quillbox-test >"$work/install.log" ||
    { cat "$work/install.log" >&2; exit 1; }
root="$work/stage/opt/quillbox-test"
share="$root/share"

[ -x "$root/bin/quillbox" ] || fail "no program at bin/quillbox"
[ -x "$root/bin/$module" ] || fail "no network module program at bin/$module"
[ -x "$(dirname "$root/bin/$module")/quillbox-gateway" ] || fail "no gateway beside the network module"
readelf -d "$root/bin/quillbox" | grep -q 'NEEDED.*libcurl' && fail "the program links libcurl"

desktop="$share/applications/$app_id.desktop"
if [ -f "$desktop" ]; then
    desktop-file-validate "$desktop" || fail "desktop-file-validate rejects $app_id.desktop"
    grep -qx "Icon=$app_id" "$desktop" || fail "the menu entry does not name the icon $app_id"
    grep -qx "Exec=quillbox" "$desktop" || fail "the menu entry does not start quillbox"
else
    fail "no menu entry at share/applications/$app_id.desktop"
fi

metainfo="$share/metainfo/$app_id.metainfo.xml"
if [ -f "$metainfo" ]; then
    appstreamcli validate --no-net --pedantic "$metainfo" ||
        fail "appstreamcli rejects $app_id.metainfo.xml"
    grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$metainfo" ||
        fail "the metainfo does not launch $app_id.desktop"
    # The menu entry, the metainfo and the icons read together, as a software centre reads them.
    appstreamcli validate-tree --no-net "$root" || fail "appstreamcli validate-tree rejects the install"
else
    fail "no metainfo at share/metainfo/$app_id.metainfo.xml"
fi

# Every size drawn in the source tree is installed under the app id, plus the scalable one.
sizes=0
for dir in "$icon_source"/*x*/; do
    size=$(basename "$dir")
    sizes=$((sizes + 1))
    icon="$share/icons/hicolor/$size/apps/$app_id.png"
    [ -f "$icon" ] || { fail "no $size icon at ${icon#"$root"/}"; continue; }
    cmp -s "$icon" "$dir/quillbox.png" || fail "the installed $size icon is not the drawn one"
done
[ "$sizes" -gt 0 ] || fail "no icon sizes found in $icon_source"
[ -f "$share/icons/hicolor/scalable/apps/$app_id.svg" ] || fail "no scalable icon"

# Anything installed under another name would be a file no desktop looks for.
stray=$(find "$share/icons" -type f ! -name "$app_id.png" ! -name "$app_id.svg")
[ -z "$stray" ] || fail "icons under other names: $stray"

if [ "$failures" -ne 0 ]; then
    echo "install: installed files:" >&2
    (cd "$root" && find . -type f | sort) >&2
    exit 1
fi
echo "install: ok (program, network module, gateway, menu entry, metainfo, $sizes icon sizes + scalable)"
