# What `cmake --install` lays out under the prefix:
#   include/kestrune.h, include/ksv_api.h
#   lib/libkestrune.so.<version> (soname libkestrune.so.<major>) and its links
#   lib/libksv_soft.so              the software token, found beside the library
#   bin/kestrune, bin/ksv-soft
#   lib/cmake/Kestrune/             find_package(Kestrune): Kestrune::kestrune
#   lib/pkgconfig/kestrune.pc       pkg-config kestrune
#   share/doc/kestrune/             the callers' guide and the examples
#   share/man/man1/                 kestrune.1.gz and ksv-soft.1.gz
# The tree is relocatable: the package files find the prefix from their own
# place, and the programs find the libraries relative to themselves.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KESTRUNE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Kestrune)

install(TARGETS kestrune EXPORT KestruneTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# A device library is loaded by file name, never linked: no soname, no links.
install(TARGETS ksv_soft LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/include/kestrune.h ${PROJECT_SOURCE_DIR}/include/ksv_api.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
# Status names and texts for callers, header only.
install(FILES ${PROJECT_SOURCE_DIR}/include/kestrune_status.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

# The programs find libkestrune.so in the tree they were installed with.
file(RELATIVE_PATH KESTRUNE_BIN_TO_LIB /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
# The same path serves the build tree (build/bin beside build/lib), where the
# programs run with it too; a library folder other than lib adds its own.
set(KESTRUNE_PROGRAM_RPATH "$ORIGIN/${KESTRUNE_BIN_TO_LIB}")
if(NOT KESTRUNE_BIN_TO_LIB STREQUAL "../lib")
  list(APPEND KESTRUNE_PROGRAM_RPATH "$ORIGIN/../lib")
endif()
foreach(program kestrune_tool ksv-soft)
  if(TARGET ${program})
    set_target_properties(${program} PROPERTIES INSTALL_RPATH "${KESTRUNE_PROGRAM_RPATH}")
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
endforeach()

install(EXPORT KestruneTargets NAMESPACE Kestrune:: DESTINATION ${KESTRUNE_CMAKE_DIR}
        COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/KestruneConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/cmake/KestruneConfig.cmake
                              INSTALL_DESTINATION ${KESTRUNE_CMAKE_DIR})
# The soname changes with the major version, and so does compatibility.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/KestruneConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmake/KestruneConfig.cmake ${PROJECT_BINARY_DIR}/cmake/KestruneConfigVersion.cmake
        DESTINATION ${KESTRUNE_CMAKE_DIR} COMPONENT development)

# kestrune.pc locates the prefix from its own folder, so that the tree works
# wherever it was installed (cmake --install --prefix, DESTDIR, a package).
file(RELATIVE_PATH KESTRUNE_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" KESTRUNE_PC_TO_PREFIX "${KESTRUNE_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/kestrune.pc.in ${PROJECT_BINARY_DIR}/cmake/kestrune.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/cmake/kestrune.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT development)

# The guide and the examples, where a developer looks for them. The guide
# goes with the programs, whose man pages point to it; the examples with the
# headers they need. docs/guide.md links to ../examples, as the source tree
# lays them out; the installed copy sits beside its examples/.
set(KESTRUNE_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/kestrune)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/guide.md)
file(READ ${PROJECT_SOURCE_DIR}/docs/guide.md KESTRUNE_GUIDE)
string(REPLACE "](../examples" "](examples" KESTRUNE_GUIDE "${KESTRUNE_GUIDE}")
file(WRITE ${PROJECT_BINARY_DIR}/docs/guide.md.new "${KESTRUNE_GUIDE}")
configure_file(${PROJECT_BINARY_DIR}/docs/guide.md.new ${PROJECT_BINARY_DIR}/docs/guide.md COPYONLY)
install(FILES ${PROJECT_BINARY_DIR}/docs/guide.md DESTINATION ${KESTRUNE_DOC_DIR} COMPONENT tools)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${KESTRUNE_DOC_DIR}/examples COMPONENT development)
