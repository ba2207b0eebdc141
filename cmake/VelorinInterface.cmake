# velorin_add_interface(TARGET FILE...): the C++ of interface files, generated at build time.
#
# For each FILE (relative to the current source folder, or absolute), velorin-ifgen writes
# STEM.h and STEM.cpp into a folder of the build tree; the sources join TARGET's and the folder
# joins its include path, so that TARGET's code includes "STEM.h". They are written again when
# FILE or the generator changes. The same function serves the project's own tree and an
# installation (find_package(velorin)).
function(velorin_add_interface target)
    if(ARGC LESS 2)
        message(FATAL_ERROR "velorin_add_interface(TARGET FILE...) needs at least one FILE")
    endif()
    if(TARGET velorin-ifgen)
        set(generator velorin-ifgen)  # built in this tree
    else()
        set(generator velorin::ifgen)
    endif()
    set(output_dir ${CMAKE_CURRENT_BINARY_DIR}/velorin_interfaces/${target})
    file(MAKE_DIRECTORY ${output_dir})
    foreach(file IN LISTS ARGN)
        cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
            OUTPUT_VARIABLE absolute)
        cmake_path(GET file STEM LAST_ONLY stem)
        set(outputs ${output_dir}/${stem}.h ${output_dir}/${stem}.cpp)
        # Run from the source folder with FILE as given, so that the generated comments name it
        # as its author does.
        add_custom_command(OUTPUT ${outputs}
            COMMAND $<TARGET_FILE:${generator}> --output-dir ${output_dir} ${file}
            DEPENDS ${absolute} ${generator}
            WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
            COMMENT "Generating the C++ of ${file}"
            VERBATIM)
        target_sources(${target} PRIVATE ${outputs})
    endforeach()
    target_include_directories(${target} PUBLIC ${output_dir})
endfunction()
