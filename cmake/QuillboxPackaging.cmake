# The Debian package: `make package`, or `cpack` in any configured build folder.
# It holds what `cmake --install` puts under /usr; its library dependencies are read from the
# program itself by dpkg-shlibdeps, the rest are named here.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillbox)
set(CPACK_PACKAGE_VENDOR "Quillbox developers")
set(CPACK_PACKAGE_VERSION
    "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "free public proxy lists in one click (青鸾盒)")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Quillbox (青鸾盒) fetches the current lists of free public HTTP, SOCKS4 and SOCKS5\n"
    "proxies from a proxy-list web site with a single click and shows each list in its own\n"
    "tab, one proxy per line: address, port, type and location.")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://${QUILLBOX_PUBLISHER_HOST}/")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Quillbox developers <dev@quillbox.example>")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Not linked, so invisible to shlibdeps: the X11 platform plugin Qt loads at start-up, a font
# with the Chinese glyphs the whole window is written in, and the location database the network
# module reads (libloc1 is named too, though shlibdeps finds it, as the two go together). libpsl
# reads the system's Public Suffix List when there is one, its own copy otherwise: recommended.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "fonts-wqy-zenhei | fonts-noto-cjk, qt6-qpa-plugins, libloc1, libloc-database")
# `location update` refreshes the database.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "location, publicsuffix")

include(CPack)
