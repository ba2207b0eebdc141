# velorin_add_interface(TARGET FILE...): the C++ of interface files, generated at build time and
# compiled once per file.
#
# For each FILE (relative to the current source folder, or absolute), velorin-ifgen writes
# STEM.h and STEM.cpp into a folder of the build tree, and they become a static library of their
# own (velorin_interface_library names it), which links libvelorin and whose folder joins the
# include path of what links it. TARGET links it, so that its code includes "STEM.h"; every
# target that names the same FILE links the same library, so a service and its clients compile
# an interface once. The files are written again when FILE or the generator changes. The same
# function serves the project's own tree and an installation (find_package(velorin)).
function(velorin_add_interface target)
    if(ARGC LESS 2)
        message(FATAL_ERROR "velorin_add_interface(TARGET FILE...) needs at least one FILE")
    endif()
    foreach(file IN LISTS ARGN)
        velorin_interface_library(library ${file})
        target_link_libraries(${target} PUBLIC ${library})
    endforeach()
endfunction()

# velorin_interface_library(VAR FILE): sets VAR to the library of FILE's generated C++, made on
# the first call for that file.
function(velorin_interface_library variable file)
    cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
        NORMALIZE OUTPUT_VARIABLE absolute)
    string(MD5 key "${absolute}")
    get_property(library GLOBAL PROPERTY velorin_interface_${key})
    if(library)
        set(${variable} ${library} PARENT_SCOPE)
        return()
    endif()

    # The library is named after the file's stem: STEM_interface, numbered when two files share
    # a stem.
    cmake_path(GET file STEM LAST_ONLY stem)
    string(MAKE_C_IDENTIFIER "${stem}" name)
    set(library ${name}_interface)
    set(number 2)
    while(TARGET ${library})
        set(library ${name}_interface_${number})
        math(EXPR number "${number} + 1")
    endwhile()
    set_property(GLOBAL PROPERTY velorin_interface_${key} ${library})

    if(TARGET velorin-ifgen)
        set(generator velorin-ifgen)  # built in this tree
    else()
        set(generator velorin::ifgen)
    endif()
    set(output_dir ${CMAKE_BINARY_DIR}/velorin_interfaces/${library})
    file(MAKE_DIRECTORY ${output_dir})
    set(outputs ${output_dir}/${stem}.h ${output_dir}/${stem}.cpp)
    # Run from the source folder with FILE as given, so that the generated comments name it as
    # its author does.
    add_custom_command(OUTPUT ${outputs}
        COMMAND $<TARGET_FILE:${generator}> --output-dir ${output_dir} ${file}
        DEPENDS ${absolute} ${generator}
        WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
        COMMENT "Generating the C++ of ${file}"
        VERBATIM)
    add_library(${library} STATIC ${outputs})
    target_include_directories(${library} PUBLIC ${output_dir})
    target_link_libraries(${library} PUBLIC velorin::velorin)
    # A shared library may link it too.
    set_target_properties(${library} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    if(TARGET velorin_warnings)
        target_link_libraries(${library} PRIVATE velorin_warnings)  # the project's own warnings
    endif()
    set(${variable} ${library} PARENT_SCOPE)
endfunction()
