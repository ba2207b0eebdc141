# Run by cpack on the packages it made (CPACK_POST_BUILD_SCRIPTS). cpack gives a package that holds
# a shared library maintainer scripts that run ldconfig, whatever the package says; the library's
# package takes dpkg's ldconfig trigger instead (packaging/deb/triggers), so they are taken out.
cmake_policy(VERSION 3.25)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    cmake_path(GET package FILENAME name)
    if(NOT name MATCHES "^${CPACK_VELORIN_LIBRARY_PACKAGE}_")
        continue()
    endif()
    set(unpacked "${package}.unpacked")
    file(REMOVE_RECURSE "${unpacked}")
    execute_process(COMMAND dpkg-deb --raw-extract "${package}" "${unpacked}"
        RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "cannot unpack ${package}")
    endif()
    file(REMOVE "${unpacked}/DEBIAN/postinst" "${unpacked}/DEBIAN/postrm")
    execute_process(COMMAND dpkg-deb --root-owner-group --build "${unpacked}" "${package}"
        OUTPUT_QUIET RESULT_VARIABLE failed)
    file(REMOVE_RECURSE "${unpacked}")
    if(failed)
        message(FATAL_ERROR "cannot pack ${package} again")
    endif()
endforeach()
