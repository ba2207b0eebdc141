# Writes the systemd units and installs them with the daemon's policy file, at install time, when
# CMAKE_INSTALL_PREFIX is the prefix of this installation. Set by the caller:
# velorin_unit_templates (the *.in files), velorin_units_built (where the written units go),
# velorin_policy_example (the policy file installed), velorin_unit_dir, velorin_sbindir and
# velorin_sysconfdir (each relative to the prefix or absolute) and velorin_socket_path.
include("${CMAKE_CURRENT_LIST_DIR}/install_prefix.cmake")
# The system's configuration lives in /etc, also for an installation into /usr, which has no etc of
# its own; other prefixes keep theirs (/usr/local/etc).
if(NOT IS_ABSOLUTE "${velorin_sysconfdir}" AND velorin_prefix STREQUAL "/usr")
    set(velorin_sysconfdir "/${velorin_sysconfdir}")
endif()
foreach(dir IN ITEMS velorin_unit_dir velorin_sbindir velorin_sysconfdir)
    if(NOT IS_ABSOLUTE "${${dir}}")
        set(${dir} "${velorin_prefix}/${${dir}}")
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
# Where the service unit points: mode 0644, only root may write it.
file(INSTALL "${velorin_policy_example}" DESTINATION "${velorin_sysconfdir}/velorin"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
