# A Debian package of the install tree: `scripts/package` configures a
# release build for the prefix /usr and runs `cpack -G DEB` on it. The
# package's dependencies are read from the libraries and programs it holds
# (dpkg-shlibdeps), so they follow whatever OpenSSL and SQLite the build used.
#
# Three packages, split as Debian splits a library:
#   libkestrune0     the runtime: libkestrune.so.0 and the software token
#   libkestrune-dev  headers, the .so link, the CMake package, pkg-config
#                    and the examples
#   kestrune         the kestrune and ksv-soft programs, their man pages and
#                    the guide they point to
# Each carries its copyright file and changelog. The Maintainer field comes
# from the setting KESTRUNE_MAINTAINER ("Name <address>"), else from
# DEBFULLNAME and DEBEMAIL as Debian's own tools read them. A description is
# one string (string(CONCAT)): a list of lines would reach the control file
# joined by ";", one at the start of every line after the first.
set(KESTRUNE_DEB_RUNTIME libkestrune${PROJECT_VERSION_MAJOR})
set(KESTRUNE_DEB_DEV libkestrune-dev)
set(KESTRUNE_DEB_TOOLS kestrune)

set(KESTRUNE_MAINTAINER "" CACHE STRING "Maintainer of the Debian packages: Name <address>")
if(NOT KESTRUNE_MAINTAINER AND DEFINED ENV{DEBFULLNAME} AND DEFINED ENV{DEBEMAIL})
  set(KESTRUNE_MAINTAINER "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
endif()
if(NOT KESTRUNE_MAINTAINER)
  # A development build still configures; scripts/package refuses to pack
  # without a real maintainer.
  set(KESTRUNE_MAINTAINER "unset <unset@invalid>")
endif()

set(CPACK_PACKAGE_NAME kestrune)
set(CPACK_PACKAGE_VENDOR "Kestrune")
set(CPACK_PACKAGE_CONTACT "${KESTRUNE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KESTRUNE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# A Debian revision: the packaging is not the upstream tree's own release.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The package's own libraries need no dependency on themselves.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/lib)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${KESTRUNE_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# A shlibs file and the ldconfig trigger for libkestrune.so, as Debian does
# it today (a trigger, not maintainer scripts that call ldconfig).
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/shlibs.in ${PROJECT_BINARY_DIR}/debian/shlibs @ONLY)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/shlibs
                                               ${CMAKE_CURRENT_LIST_DIR}/debian/triggers
                                               ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
                                               ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
string(CONCAT CPACK_COMPONENT_RUNTIME_DESCRIPTION
       "Flat C interface to a cryptographic token, with a software token\n"
       "libkestrune.so gives applications one flat C interface to a hardware crypto\n"
       "token through the token's device library. libksv_soft.so, a software token\n"
       "over SQLite, is the device the library uses by default.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${KESTRUNE_DEB_DEV})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
# The callers' guide that the examples go with is in the tools' package.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SUGGESTS "pkg-config, cmake, ${KESTRUNE_DEB_TOOLS}")
string(CONCAT CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
       "Development files of Kestrune, a flat C interface to a crypto token\n"
       "Headers (kestrune.h, kestrune_status.h, ksv_api.h), the CMake package\n"
       "(find_package(Kestrune)), the pkg-config file and example programs. The\n"
       "callers' guide is in the kestrune package.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${KESTRUNE_DEB_TOOLS})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS "openssl")
string(CONCAT CPACK_COMPONENT_TOOLS_DESCRIPTION
       "Command-line tools for a crypto token through Kestrune\n"
       "kestrune does every job of the library from a shell: keys, signatures,\n"
       "certificates, ciphers, the file store and PINs; ksv-soft inspects a\n"
       "software token's store. With their man pages and the Kestrune guide.")

# Copyright and changelog in every package's documentation folder.
string(TIMESTAMP KESTRUNE_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog.Debian @ONLY)
execute_process(COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/debian/changelog.Debian)
foreach(component runtime development tools)
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()
include(CPack)
