# Run by cpack on the staged installation of each component before it packs them
# (CPACK_PRE_BUILD_SCRIPTS), to make of each a Debian package as Debian's policy asks:
# - the files that the build installs with another component go to their package: the shared
#   library (installed with the programs) to the library's package, the generator's man page to the
#   generator's, the documents of the development component to the velorin package, where the man
#   pages say they are;
# - each package gets its copyright file and its compressed changelog in /usr/share/doc/PACKAGE,
#   its lintian overrides, and its man pages are compressed;
# - the ELF files lose the sections that nothing needs at run time (.comment, .note), which cpack's
#   stripping keeps, and the shared libraries (the runtime, Python's module) their local symbols.
# CPACK_VELORIN_PACKAGES maps each component to its package: COMPONENT=PACKAGE;...
cmake_policy(VERSION 3.25)
set(top "${CPACK_TEMPORARY_DIRECTORY}")
set(prefix "${CPACK_PACKAGING_INSTALL_PREFIX}")
foreach(pair IN LISTS CPACK_VELORIN_PACKAGES)
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 component)
    list(GET pair 1 package)
    set(package_of_${component} "${package}")
endforeach()

# Moves the files matching GLOB (relative to the prefix) from component FROM to component TO.
function(velorin_move from to glob)
    file(GLOB found LIST_DIRECTORIES false RELATIVE "${top}/${from}${prefix}"
        "${top}/${from}${prefix}/${glob}")
    foreach(file IN LISTS found)
        cmake_path(GET file PARENT_PATH dir)
        file(MAKE_DIRECTORY "${top}/${to}${prefix}/${dir}")
        file(RENAME "${top}/${from}${prefix}/${file}" "${top}/${to}${prefix}/${file}")
    endforeach()
endfunction()

if(NOT IS_DIRECTORY "${top}/Runtime${prefix}")
    message(FATAL_ERROR "no staged installation of the component Runtime in ${top}")
endif()
velorin_move(Runtime Library "${CPACK_VELORIN_LIBDIR}/libvelorin.so.*")
velorin_move(Runtime Development "${CPACK_VELORIN_MANDIR}/man1/velorin-ifgen.1")
file(GLOB_RECURSE guide LIST_DIRECTORIES false RELATIVE "${top}/Development${prefix}"
    "${top}/Development${prefix}/${CPACK_VELORIN_DOCDIR}/*")
foreach(file IN LISTS guide)
    velorin_move(Development Runtime "${file}")
endforeach()
# dpkg-shlibdeps finds the library where its package is staged, for the packages that link it (the
# Python module); their dependency on it is the component's (CPACK_COMPONENT_PYTHON_DEPENDS).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${top}/Library${prefix}/${CPACK_VELORIN_LIBDIR}")

# The folders that the moves emptied, deepest first.
foreach(component IN ITEMS Runtime Development)
    file(GLOB_RECURSE dirs LIST_DIRECTORIES true "${top}/${component}/*")
    list(SORT dirs ORDER DESCENDING)
    foreach(dir IN LISTS dirs)
        file(GLOB left "${dir}/*")
        if(IS_DIRECTORY "${dir}" AND NOT IS_SYMLINK "${dir}" AND left STREQUAL "")
            file(REMOVE_RECURSE "${dir}")
        endif()
    endforeach()
endforeach()

foreach(component IN LISTS CPACK_COMPONENTS_ALL)
    set(root "${top}/${component}${prefix}")
    set(package "${package_of_${component}}")
    if(NOT IS_DIRECTORY "${root}" OR package STREQUAL "")
        message(FATAL_ERROR "no staged installation of the component ${component} in ${top}")
    endif()
    set(doc "${root}/share/doc/${package}")
    file(MAKE_DIRECTORY "${doc}")
    file(COPY_FILE "${CPACK_VELORIN_DEB_DIR}/copyright" "${doc}/copyright")
    # A native package (a version without a Debian revision): changelog, not changelog.Debian.
    file(COPY_FILE "${CPACK_VELORIN_DEB_DIR}/changelog" "${doc}/changelog")
    # Whatever the umask of the checkout that they come from.
    file(CHMOD "${doc}/copyright" "${doc}/changelog"
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    # Why lintian's remaining tags do not apply (packaging/deb/lintian/PACKAGE).
    if(EXISTS "${CPACK_VELORIN_DEB_DIR}/lintian/${package}")
        file(MAKE_DIRECTORY "${root}/share/lintian/overrides")
        file(COPY_FILE "${CPACK_VELORIN_DEB_DIR}/lintian/${package}"
            "${root}/share/lintian/overrides/${package}")
        file(CHMOD "${root}/share/lintian/overrides/${package}"
            PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
    file(GLOB_RECURSE pages "${root}/${CPACK_VELORIN_MANDIR}/*")
    foreach(file IN LISTS pages ITEMS "${doc}/changelog")
        if(NOT file MATCHES "[.]gz$")
            # -n: no name or time stamp inside, so that the package is the same for the same files.
            execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE failed)
            if(failed)
                message(FATAL_ERROR "cannot compress ${file}")
            endif()
        endif()
    endforeach()

    file(GLOB programs "${root}/bin/*" "${root}/sbin/*")
    file(GLOB libraries LIST_DIRECTORIES false "${root}/${CPACK_VELORIN_LIBDIR}/*.so.*")
    file(GLOB_RECURSE modules LIST_DIRECTORIES false "${root}/lib/python3/*.so")
    list(APPEND libraries ${modules})
    foreach(file IN LISTS programs libraries)
        if(IS_SYMLINK "${file}")
            continue()
        endif()
        set(how --remove-section=.comment --remove-section=.note)
        if(file IN_LIST libraries)
            list(APPEND how --strip-unneeded)
        endif()
        execute_process(COMMAND "${CPACK_VELORIN_STRIP}" ${how} "${file}"
            RESULT_VARIABLE failed)
        if(failed)
            message(FATAL_ERROR "cannot strip ${file}")
        endif()
    endforeach()
endforeach()
