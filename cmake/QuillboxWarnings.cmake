# Compiler warnings and sanitizers shared by every target of the project.
add_library(quillbox_warnings INTERFACE)
target_compile_options(quillbox_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow)
if(QUILLBOX_WARNINGS_AS_ERRORS)
    target_compile_options(quillbox_warnings INTERFACE -Werror)
endif()

if(QUILLBOX_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()
