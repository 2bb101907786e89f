#!/usr/bin/env bash
# The Debian package as a user gets it: built with CPack from this build folder, installed with
# dpkg into the machine's /usr, started from its menu entry's command in a virtual display, and
# removed again. Needs root; exits 77 (skipped) with the reason otherwise.
#
#   package-test.sh BUILD_DIR APP_ID MODULE
#
# MODULE: the network module's path relative to the program's folder, where the program starts it.
set -euo pipefail

[ $# -eq 3 ] || { echo "usage: $0 BUILD_DIR APP_ID MODULE" >&2; exit 2; }
build=$(realpath "$1") app_id=$2
module=$(realpath -m "/usr/bin/$3")
readonly TITLE="青鸾盒1.0.20150418"
readonly PACKAGE=quillbox

skip() {
    echo "package: SKIPPED: $*"
    exit 77
}
if [ "$(id -u)" -ne 0 ]; then
    skip "installing a .deb needs root (run the tests as root, e.g. in a CI container)"
fi
if dpkg-query -W -f='${db:Status-Status}' "$PACKAGE" 2>/dev/null | grep -qv '^not-installed$'; then
    skip "a $PACKAGE package is already on this machine; remove it first (dpkg -r $PACKAGE)"
fi
for tool in cpack dpkg-shlibdeps dpkg-deb Xvfb xdotool timeout; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool (see TEST_PACKAGES)" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/quillbox-package.XXXXXX")
installed=false xvfb_pid="" app_pid=""
finish() {
    local rc=$?
    [ -z "$app_pid" ] || kill "$app_pid" 2>/dev/null || true
    [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    if $installed; then
        dpkg --purge "$PACKAGE" >"$work/purge.log" 2>&1 ||
            { cat "$work/purge.log" >&2; echo "package: could not remove $PACKAGE" >&2; rc=1; }
    fi
    if [ "$rc" -eq 0 ]; then
        rm -rf "$work"
    else
        echo "package: FAILED; logs are in $work" >&2
    fi
    exit "$rc"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP
fail() {
    echo "package: FAIL $*" >&2
    exit 1
}

# --- build the .deb ---
cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$work"/out/"$PACKAGE"_*.deb)
[ -f "${debs[0]}" ] || fail "cpack made no $PACKAGE .deb"
deb=${debs[0]}
echo "package: built $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
depends=$(field Depends)
echo "package: Depends: $depends"
[[ $depends == *"fonts-wqy-zenhei | fonts-noto-cjk"* ]] || fail "no CJK font in Depends"
[[ $depends == *qt6-qpa-plugins* ]] || fail "no qt6-qpa-plugins in Depends"
# Found by dpkg-shlibdeps in the library lists of the program and of its network module.
[[ $depends == *libqt6widgets6* ]] || fail "no Qt Widgets library in Depends (shlibdeps)"
[[ $depends == *libcurl* ]] || fail "no libcurl in Depends (shlibdeps of the network module)"
[[ $depends == *libloc-database* ]] || fail "no location database in Depends"
[[ $depends == *libloc1* ]] || fail "no libloc in Depends (the network module links it)"
[ "$(field Section)" = net ] || fail "section is '$(field Section)', not net"
[ "$(field Maintainer)" = "Quillbox developers <dev@quillbox.example>" ] ||
    fail "maintainer is '$(field Maintainer)'"

# --- install it ---
installed=true # from here on, whatever happens, the package is purged again
dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i failed"; }
for file in /usr/bin/quillbox "$module" "/usr/share/applications/$app_id.desktop" \
    "/usr/share/metainfo/$app_id.metainfo.xml" "/usr/share/icons/hicolor/48x48/apps/$app_id.png"; do
    [ "$(dpkg-query -S "$file" 2>/dev/null | cut -d: -f1)" = "$PACKAGE" ] ||
        fail "$file is not installed by the package"
done

# --- start it from the menu entry's command, in a virtual display of its own ---
exec_line=$(sed -n 's/^Exec=//p' "/usr/share/applications/$app_id.desktop")
[ "$exec_line" = quillbox ] || fail "unexpected Exec line '$exec_line'"
[ "$(PATH=/usr/local/bin:/usr/bin:/bin command -v "$exec_line")" = /usr/bin/quillbox ] ||
    fail "'$exec_line' does not resolve to /usr/bin/quillbox"

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 3>"$work/display" &
xvfb_pid=$!
for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || { cat "$work/xvfb.log" >&2; fail "Xvfb did not start"; }
    sleep 0.1
done
[ -s "$work/display" ] || fail "Xvfb reported no display number"
DISPLAY=":$(tr -d '[:space:]' <"$work/display")"
export DISPLAY

home="$work/home"
mkdir -p "$home/.config" "$home/.local/share" "$home/.cache" "$home/run"
# No list sources: the defaults name public lists, and a test never leaves loopback.
mkdir -p "$home/.config/quillbox"
echo "# no list sources in this run" >"$home/.config/quillbox/sources.txt"
chmod 700 "$home/run"
env -u QT_QPA_PLATFORM -u QT_QPA_PLATFORMTHEME -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
    PATH=/usr/local/bin:/usr/bin:/bin HOME="$home" XDG_CONFIG_HOME="$home/.config" \
    XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" \
    LANG=C.UTF-8 "$exec_line" >"$work/quillbox.log" 2>&1 &
app_pid=$!

window=$(timeout 60 xdotool search --sync --onlyvisible --name "^${TITLE//./\\.}\$" | head -n 1) ||
    true
if [ -z "$window" ]; then
    cat "$work/quillbox.log" >&2
    fail "no window titled $TITLE appeared"
fi
[ "$(xdotool getwindowpid "$window")" = "$app_pid" ] ||
    fail "the window titled $TITLE does not belong to the started program"
kill -0 "$app_pid" 2>/dev/null || fail "the program ended on its own"

# The network module starts on the first fetch, not before: 一键获取 (466,458 75x25) starts it from
# its installed place, and it runs while the three fetches fail and a second after them.
children() { cat /proc/"$app_pid"/task/*/children 2>/dev/null | tr -s ' ' '\n' | sed '/^$/d'; }
[ -z "$(children)" ] || fail "a process started with the program: $(children)"
module_running() {
    local pid
    for pid in $(children); do
        [ "$(readlink "/proc/$pid/exe")" = "$module" ] && return 0
    done
    return 1
}
for attempt in $(seq 0 99); do
    # Clicked again every 2 s, in case the first click came before the window took input.
    [ $((attempt % 20)) -ne 0 ] || xdotool mousemove --window "$window" 503 470 click 1
    module_running && break
    sleep 0.1
done
module_running || { cat "$work/quillbox.log" >&2; fail "一键获取 did not start $module"; }
kill -0 "$app_pid" 2>/dev/null || fail "the program ended during the fetch"
echo "package: ok ($PACKAGE installed, started from its menu entry, window \"$TITLE\" shown," \
    "its network module started on 一键获取)"
