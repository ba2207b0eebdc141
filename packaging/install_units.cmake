# Writes the systemd units and installs them, at install time, when CMAKE_INSTALL_PREFIX is the
# prefix of this installation. Set by the caller: velorin_unit_templates (the *.in files),
# velorin_units_built (where the written units go), velorin_unit_dir, velorin_sbindir and
# velorin_sysconfdir (each relative to the prefix or absolute) and velorin_socket_path. A relative
# prefix is taken from the directory cmake --install runs in, as the files' own destinations are.
foreach(dir IN ITEMS velorin_unit_dir velorin_sbindir velorin_sysconfdir)
    if(NOT IS_ABSOLUTE "${${dir}}")
        set(${dir} "${CMAKE_INSTALL_PREFIX}/${${dir}}")
    endif()
    cmake_path(ABSOLUTE_PATH ${dir} NORMALIZE)
endforeach()
set(velorin_daemon "${velorin_sbindir}/velorin-servicemanager")
set(velorin_policy "${velorin_sysconfdir}/velorin/names.policy")
# The daemon keeps the names it holds in a file beside its socket.
cmake_path(GET velorin_socket_path PARENT_PATH velorin_socket_dir)

foreach(template IN LISTS velorin_unit_templates)
    cmake_path(GET template STEM LAST_ONLY unit)
    configure_file("${template}" "${velorin_units_built}/${unit}" @ONLY)
    file(INSTALL "${velorin_units_built}/${unit}" DESTINATION "${velorin_unit_dir}")
endforeach()
