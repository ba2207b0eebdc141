# Run by cpack on the staged installation before it packs it (CPACK_PRE_BUILD_SCRIPTS): adds what
# a Debian package holds beside the installed files, the changelog and the copyright file,
# compresses the man pages and the changelog, and strips the programs that cpack does not (the
# tool, installed under its chosen name as a file), as Debian's policy asks.
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
if(NOT IS_DIRECTORY "${root}")
    message(FATAL_ERROR "no staged installation at ${root}")
endif()
set(doc "${root}/${CPACK_VELORIN_DOCDIR}")
file(MAKE_DIRECTORY "${doc}")
file(COPY_FILE "${CPACK_VELORIN_DEB_DIR}/copyright" "${doc}/copyright")
# A native package (a version without a Debian revision): changelog, not changelog.Debian.
file(COPY_FILE "${CPACK_VELORIN_DEB_DIR}/changelog" "${doc}/changelog")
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
foreach(program IN LISTS programs)
    execute_process(COMMAND "${CPACK_VELORIN_STRIP}" --remove-section=.comment
        --remove-section=.note "${program}" RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "cannot strip ${program}")
    endif()
endforeach()
