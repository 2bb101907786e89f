# demo_build REPO BUILD_DIR PORT: configures and builds the program to fetch from the sample
# list site on 127.0.0.1:PORT; sets DEMO_BRAND and DEMO_PUBLISHER to the build's brand text and
# publisher site (the site must print the same brand text). Source it from bash.
# shellcheck disable=SC2034 # DEMO_BRAND and DEMO_PUBLISHER are results for the caller
demo_build() {
    local repo=$1 build=$2 port=$3
    cmake -S "$repo" -B "$build" -DQUILLBOX_BUILD_TESTS=OFF \
        -DQUILLBOX_PROXY_SOURCE_HOST=127.0.0.1 -DQUILLBOX_PROXY_SOURCE_PORT="$port" \
        -DQUILLBOX_CHECK_URL="http://127.0.0.1:$port/proxy/index.php"
    cmake --build "$build" --target quillbox -j"${JOBS:-2}"
    DEMO_BRAND=$(sed -n 's/^QUILLBOX_SOURCE_BRAND_TEXT:STRING=//p' "$build/CMakeCache.txt")
    DEMO_PUBLISHER=$(sed -n 's/^QUILLBOX_PUBLISHER_SITE_TEXT:STRING=//p' "$build/CMakeCache.txt")
}
