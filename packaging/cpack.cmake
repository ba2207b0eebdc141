# The Debian packages: `scripts/package` (or `cpack -G DEB` in a build configured with the `deb`
# preset and Debian's build flags), for an installation into /usr that the system's loader and
# service manager find without help (README.md). One package per part of the layout:
#   libvelorin0      the runtime library, named after its soname (libvelorin.so.0)
#   libvelorin-dev   its headers, the CMake and pkg-config files, the generator velorin-ifgen
#   velorin          the daemon with its units and policy, the tool and the other programs, the
#                    man pages, the completion and the documents
#   python3-velorin  the Python module: the CMake component `python`, packaged once it installs
#                    files (the Python binding's CMakeLists.txt installs it with COMPONENT python)
set(CPACK_PACKAGE_NAME velorin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the velorin authors")
set(CPACK_PACKAGE_CONTACT "velorin maintainers <maintainers@velorin.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Installed under DESTDIR with the prefix it has on the target system, which the files written at
# install time (the units, velorin.pc) name, and the policy's absolute place in /etc stays in the
# package.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)

set(velorin_library_package libvelorin${PROJECT_VERSION_MAJOR})
# The library is installed with the programs (COMPONENT Runtime); prepare.cmake moves it into a
# package of its own, as it moves the generator's man page to the generator.
set(CPACK_COMPONENTS_ALL Library Development Runtime)
get_cmake_property(velorin_components COMPONENTS)
if(python IN_LIST velorin_components)
    list(APPEND CPACK_COMPONENTS_ALL python)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://velorin.example/")
# The libraries each package links (libc, libstdc++, libgcc) as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# A component's CPACK_COMPONENT_X_DEPENDS: the same version of the package it names.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(velorin_deb ${CMAKE_CURRENT_LIST_DIR}/deb)
set(velorin_deb_built ${CMAKE_CURRENT_BINARY_DIR}/packaging/deb)

# Each package's description: its summary, what the whole is, and what the package holds.
set(velorin_about "The velorin IPC runtime (libvelorin) lets processes register objects by name
with a service manager and call each other's objects over local sockets.
")

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME ${velorin_library_package})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION "velorin IPC runtime library
${velorin_about}This package holds the shared library.")
# The interface may change with each minor release before 1.0 (velorinConfigVersion.cmake says
# the same), so a program built against 0.1.x needs a library of 0.1.x, however the soname reads.
math(EXPR velorin_next_minor "${PROJECT_VERSION_MINOR} + 1")
set(velorin_shlibs_dependency "${velorin_library_package} (>= ${PROJECT_VERSION}), \
${velorin_library_package} (<< ${PROJECT_VERSION_MAJOR}.${velorin_next_minor}~)")
file(WRITE ${velorin_deb_built}/shlibs
    "libvelorin ${PROJECT_VERSION_MAJOR} ${velorin_shlibs_dependency}\n")
# The dynamic loader's cache learns of libvelorin.so.0 through dpkg's ldconfig trigger.
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${velorin_deb_built}/shlibs ${velorin_deb}/triggers)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvelorin-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS Library)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "velorin IPC runtime: development files
${velorin_about}This package holds the headers, the CMake package (find_package(velorin),
velorin_add_interface) and the pkg-config file, and velorin-ifgen, which
generates typed C++ clients and services from interface files.")
# The guide to writing services and its examples are in the velorin package, where the man pages
# say they are, with the daemon to try them on.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_RECOMMENDS "velorin, pkgconf | pkg-config")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME velorin)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION net)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "service manager and tool of the velorin IPC runtime
${velorin_about}This package holds the service manager daemon with its systemd units,
velorin-service, which lists, checks and calls services, velorin-interface,
sample services and the guide to writing services.")
# The maintainer scripts enable and start the socket unit, stop it on removal and remove what the
# daemon left in /run on purge; the policy in /etc is a configuration file.
foreach(script IN ITEMS postinst prerm postrm)
    configure_file(${velorin_deb}/${script}.in ${velorin_deb_built}/${script} @ONLY)
endforeach()
configure_file(${velorin_deb}/conffiles.in ${velorin_deb_built}/conffiles @ONLY)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${velorin_deb_built}/conffiles
    ${velorin_deb_built}/postinst ${velorin_deb_built}/prerm ${velorin_deb_built}/postrm)

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-velorin)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_COMPONENT_PYTHON_DEPENDS Library)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS python3)
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "velorin IPC runtime: Python module
${velorin_about}This package holds the module for Python 3.")

# What the staging directories lack for Debian (packaging/deb/prepare.cmake): the library and the
# generator's man page in their packages, each package's copyright file and compressed changelog,
# compressed man pages, and binaries without the sections a program does not need at run time.
set(CPACK_VELORIN_DEB_DIR ${velorin_deb})
set(CPACK_VELORIN_DOCDIR ${CMAKE_INSTALL_DOCDIR})
set(CPACK_VELORIN_MANDIR ${CMAKE_INSTALL_MANDIR})
set(CPACK_VELORIN_LIBDIR ${CMAKE_INSTALL_LIBDIR})
set(CPACK_VELORIN_STRIP ${CMAKE_STRIP})
set(CPACK_VELORIN_PACKAGES "Library=${velorin_library_package};Development=libvelorin-dev;\
Runtime=velorin;python=python3-velorin")
set(CPACK_PRE_BUILD_SCRIPTS ${velorin_deb}/prepare.cmake)
set(CPACK_VELORIN_LIBRARY_PACKAGE ${velorin_library_package})
set(CPACK_POST_BUILD_SCRIPTS ${velorin_deb}/finish.cmake)

include(CPack)
