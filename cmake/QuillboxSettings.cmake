# The four built-in settings of the program, fixed at build time and never read at run time.
# They become the generated header <QuillboxSettings.h>.

set(QUILLBOX_PROXY_SOURCE_HOST "proxylist.example" CACHE STRING
    "Host name of the proxy-list site (bare host: no scheme, port or path)")
set(QUILLBOX_PROXY_SOURCE_PORT "80" CACHE STRING
    "TCP port of the proxy-list site; only tests and the demo change it")
set(QUILLBOX_SOURCE_BRAND_TEXT "PROXYLIST.EXAMPLE" CACHE STRING
    "The list site's brand text, exactly as its pages print it")
set(QUILLBOX_PUBLISHER_SITE_TEXT "quillbox.example" CACHE STRING
    "The publisher's site name, put in place of the brand text")
set(QUILLBOX_PUBLISHER_HOST "www.quillbox.example" CACHE STRING
    "Host name of the publisher's web site (About page, update link)")
set(QUILLBOX_CHECK_URL "" CACHE STRING
    "http:// address every proxy is asked to GET by the proxy check; empty: the HTTP list page")
set(QUILLBOX_CHECK_EXPECT "" CACHE STRING
    "Text the check address's answer must hold; empty: the user settings' own default")

# Not a setting of the product: the id of its desktop entry, icon and metainfo.
set(QUILLBOX_APP_ID "example.quillbox.Quillbox")

foreach(host_var QUILLBOX_PROXY_SOURCE_HOST QUILLBOX_PUBLISHER_HOST)
    if(NOT "${${host_var}}" MATCHES "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$")
        message(FATAL_ERROR "${host_var} must be a bare host name (letters, digits, '.' and '-'), "
                            "got '${${host_var}}'")
    endif()
endforeach()
if(NOT QUILLBOX_PROXY_SOURCE_PORT MATCHES "^[0-9]+$"
   OR QUILLBOX_PROXY_SOURCE_PORT LESS 1 OR QUILLBOX_PROXY_SOURCE_PORT GREATER 65535)
    message(FATAL_ERROR "QUILLBOX_PROXY_SOURCE_PORT must be a port number from 1 to 65535, "
                        "got '${QUILLBOX_PROXY_SOURCE_PORT}'")
endif()
foreach(text_var QUILLBOX_SOURCE_BRAND_TEXT QUILLBOX_PUBLISHER_SITE_TEXT)
    if("${${text_var}}" STREQUAL "")
        message(FATAL_ERROR "${text_var} must not be empty: the list cleanup replaces the brand "
                            "text with the publisher's site name, and both have to exist.")
    endif()
    if("${${text_var}}" MATCHES "[\r\n]")
        message(FATAL_ERROR "${text_var} must be one line of text")
    endif()
endforeach()

# The check address defaults to the HTTP list page, so that the check contacts no host the program
# does not contact already.
if("${QUILLBOX_CHECK_URL}" STREQUAL "")
    set(QUILLBOX_CHECK_URL_EFFECTIVE "http://${QUILLBOX_PROXY_SOURCE_HOST}")
    if(NOT QUILLBOX_PROXY_SOURCE_PORT EQUAL 80)
        string(APPEND QUILLBOX_CHECK_URL_EFFECTIVE ":${QUILLBOX_PROXY_SOURCE_PORT}")
    endif()
    string(APPEND QUILLBOX_CHECK_URL_EFFECTIVE "/proxy/index.php")
else()
    set(QUILLBOX_CHECK_URL_EFFECTIVE "${QUILLBOX_CHECK_URL}")
endif()
# Printable ASCII only (no blanks, no control characters), http:// with a host and no user info.
if(NOT QUILLBOX_CHECK_URL_EFFECTIVE MATCHES "^[!-~]+$"
   OR NOT QUILLBOX_CHECK_URL_EFFECTIVE MATCHES "^http://[^/?#@\\\"]+([/?#][^\\\"]*)?$")
    message(FATAL_ERROR "QUILLBOX_CHECK_URL must be an http:// address without blanks, control "
                        "characters or user info, got '${QUILLBOX_CHECK_URL_EFFECTIVE}'")
endif()

if("${QUILLBOX_CHECK_EXPECT}" MATCHES "[\r\n]")
    message(FATAL_ERROR "QUILLBOX_CHECK_EXPECT must be one line of text")
endif()

# Escape the texts for a C++ string literal.
function(quillbox_cxx_escape out value)
    string(REPLACE "\\" "\\\\" value "${value}")
    string(REPLACE "\"" "\\\"" value "${value}")
    set(${out} "${value}" PARENT_SCOPE)
endfunction()
quillbox_cxx_escape(QUILLBOX_SOURCE_BRAND_TEXT_CXX "${QUILLBOX_SOURCE_BRAND_TEXT}")
quillbox_cxx_escape(QUILLBOX_PUBLISHER_SITE_TEXT_CXX "${QUILLBOX_PUBLISHER_SITE_TEXT}")
quillbox_cxx_escape(QUILLBOX_CHECK_URL_GIVEN_CXX "${QUILLBOX_CHECK_URL}")
quillbox_cxx_escape(QUILLBOX_CHECK_EXPECT_CXX "${QUILLBOX_CHECK_EXPECT}")

set(QUILLBOX_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_CURRENT_LIST_DIR}/QuillboxSettings.h.in"
               "${QUILLBOX_GENERATED_DIR}/QuillboxSettings.h" @ONLY)

add_library(quillbox_settings INTERFACE)
target_include_directories(quillbox_settings INTERFACE "${QUILLBOX_GENERATED_DIR}")
