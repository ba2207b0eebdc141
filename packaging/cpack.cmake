# The Debian package: `cpack -G DEB` in a build configured with the `deb` preset (an installation
# into /usr that the system's loader and service manager find without help; README.md). One
# package holds the runtime, the daemon, the tool, the headers, the CMake and pkg-config files, the
# units and the documents.
set(CPACK_PACKAGE_NAME velorin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the velorin authors")
set(CPACK_PACKAGE_CONTACT "velorin maintainers <maintainers@velorin.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "IPC runtime, service manager and service tool")
set(CPACK_PACKAGE_DESCRIPTION "\
The velorin IPC runtime (libvelorin) lets processes register objects by name
with a service manager and call each other's objects over local sockets.
This package holds the runtime with its headers and CMake and pkg-config
files, the service manager daemon with its systemd units, the command-line
tool that lists, checks and calls services, sample services and the guide to
writing services.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Installed under DESTDIR with the prefix it has on the target system, which the files written at
# install time (the units, velorin.pc) name, and the policy's absolute place in /etc stays in the
# package.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://velorin.example/")
# The libraries it links (libc, libstdc++, libgcc) as dpkg-shlibdeps finds them, and a shlibs file
# for libvelorin.so.0.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# What the staging directory lacks for Debian: a compressed changelog, the copyright file and
# compressed man pages (packaging/deb/prepare.cmake); the policy in /etc is a configuration file.
set(CPACK_VELORIN_DEB_DIR ${CMAKE_CURRENT_LIST_DIR}/deb)
set(CPACK_VELORIN_DOCDIR ${CMAKE_INSTALL_DOCDIR})
set(CPACK_VELORIN_MANDIR ${CMAKE_INSTALL_MANDIR})
set(CPACK_VELORIN_STRIP ${CMAKE_STRIP})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb/prepare.cmake)
configure_file(${CMAKE_CURRENT_LIST_DIR}/deb/conffiles.in
    ${CMAKE_CURRENT_BINARY_DIR}/packaging/deb/conffiles @ONLY)
# The dynamic loader's cache learns of libvelorin.so.0 through dpkg's ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/packaging/deb/conffiles
    ${CMAKE_CURRENT_LIST_DIR}/deb/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
