#CreateShortcut : launchers for the program(the desktop one is written at every start).
add_library(quillbox_shortcuts STATIC Unit_Shortcuts.cpp Unit_Shortcuts.h)
    target_include_directories(quillbox_shortcuts PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}")
        target_link_libraries(
            quillbox_shortcuts PUBLIC Qt6::Core PRIVATE quillbox_shelllink quillbox_warnings)
