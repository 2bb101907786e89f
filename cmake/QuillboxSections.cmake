# Every function and data object in a section of its own, and the linker drops what nothing uses.
# The kernel maps a program's code in up to 64 KiB around each page first touched, so unused code
# lying between the code a start runs costs resident memory (about 160 KiB of the program after a
# fetch-all).
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" AND NOT APPLE AND NOT WIN32)
    add_compile_options(-ffunction-sections -fdata-sections)
    add_link_options(LINKER:--gc-sections)
endif()

# quillbox_lay_out_startup_code(TARGET ORDER_FILE): the functions ORDER_FILE names (one symbol a
# line, # for comments; tools/startup-order.sh writes it) go first in TARGET's code, in a section
# of their own. Left to the link order, the code a start runs lies spread over the whole program
# among the dialogs', the check's and the gateway's code, and the 64 KiB the kernel maps around
# each page touched made nearly all of the program's code resident at every start (about 1 MiB;
# laid out, about 150 KiB). A function missing from the file still works: its code merely lies
# among the rest. Linkers that take no INSERT in a script (gold) link as before.
function(quillbox_lay_out_startup_code target order_file)
    if(NOT (CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" AND NOT APPLE AND NOT WIN32))
        return()
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${order_file}")
    file(STRINGS "${order_file}" symbols ENCODING UTF-8)
    list(FILTER symbols EXCLUDE REGEX "^(#.*|[ \t]*)$")
    # -ffunction-sections names each function's section after its symbol; main, static
    # initialisers and what GCC finds runs only at start go to .text.startup.*.
    set(rules "")
    foreach(symbol IN LISTS symbols)
        string(APPEND rules "    *(.text.${symbol} .text.startup.${symbol} .text.hot.${symbol})\n")
    endforeach()
    # What has no section of its own but runs at every start too: the C runtime's entry code and
    # libgcc's probe of the processor's features (a constructor).
    string(APPEND rules "    *crt1.o(.text .text.*)\n    *crtbegin*.o(.text .text.*)\n"
                        "    *libgcc.a:cpuinfo.o(.text .text.*)\n")
    set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}-startup-code.ld")
    file(CONFIGURE OUTPUT "${script}" @ONLY CONTENT
"/* Generated from ${order_file}. */
SECTIONS
{
  .text.startup_code :
  {
${rules}  }
}
INSERT BEFORE .text;
")
    include(CheckLinkerFlag)
    check_linker_flag(CXX "LINKER:-T,${script}" QUILLBOX_LINKER_TAKES_INSERT)
    if(QUILLBOX_LINKER_TAKES_INSERT)
        target_link_options(${target} PRIVATE "LINKER:-T,${script}")
        set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${script}")
    endif()
endfunction()
