# Writes velorin.pc and installs it, at install time, when CMAKE_INSTALL_PREFIX is the prefix of
# this installation. Set by the caller: velorin_pc_template, velorin_pc_built (the file written),
# velorin_pc_libdir and velorin_pc_includedir (each relative to the prefix or absolute) and
# velorin_pc_version. The file names the prefix as a plain path, so that the flags built from it,
# such as -Wl,-rpath,$(pkg-config --variable=libdir velorin), are plain paths too; an installation
# that moves is found with pkg-config --define-prefix.
include("${CMAKE_CURRENT_LIST_DIR}/install_prefix.cmake")
foreach(dir IN ITEMS libdir includedir)
    if(IS_ABSOLUTE "${velorin_pc_${dir}}")
        set(velorin_pc_${dir}_line "${velorin_pc_${dir}}")
    else()
        set(velorin_pc_${dir}_line "\${prefix}/${velorin_pc_${dir}}")
    endif()
endforeach()
configure_file("${velorin_pc_template}" "${velorin_pc_built}" @ONLY)
if(IS_ABSOLUTE "${velorin_pc_libdir}")
    set(velorin_pc_destination "${velorin_pc_libdir}/pkgconfig")
else()
    set(velorin_pc_destination "${velorin_prefix}/${velorin_pc_libdir}/pkgconfig")
endif()
file(INSTALL "${velorin_pc_built}" DESTINATION "${velorin_pc_destination}")
