# Every function and data object in a section of its own, and the linker drops what nothing uses.
# The kernel maps a program's code in up to 64 KiB around each page first touched, so unused code
# lying between the code a start runs costs resident memory (about 160 KiB of the program after a
# fetch-all).
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" AND NOT APPLE AND NOT WIN32)
    add_compile_options(-ffunction-sections -fdata-sections)
    add_link_options(LINKER:--gc-sections)
endif()
