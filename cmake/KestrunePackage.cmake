# A Debian package of the install tree: `scripts/package` configures a
# release build for the prefix /usr and runs `cpack -G DEB` on it. The
# package's dependencies are read from the libraries and programs it holds
# (dpkg-shlibdeps), so they follow whatever OpenSSL and SQLite the build used.
set(CPACK_PACKAGE_NAME kestrune)
set(CPACK_PACKAGE_VENDOR "Kestrune")
set(CPACK_PACKAGE_CONTACT "Kestrune maintainers <kestrune@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Flat C interface to a cryptographic token, with a software token")
set(CPACK_PACKAGE_DESCRIPTION
    "libkestrune.so gives applications one flat C interface to a hardware\n"
    "crypto token through the token's device library. The package also holds\n"
    "libksv_soft.so, a software token over SQLite that the library uses by\n"
    "default, the kestrune and ksv-soft programs, the headers, a CMake package\n"
    "(find_package(Kestrune)) and a pkg-config file.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The package's own libraries need no dependency on themselves.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/lib)
# A shlibs file and the ldconfig trigger for libkestrune.so.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# openssl: the examples and the README's checks verify with it.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "openssl, pkg-config, cmake")
set(CPACK_STRIP_FILES ON)
include(CPack)
