# `cmake --build build --target docs` writes the API reference, generated from
# the comments of the public headers, to build/docs/api/html. Not part of the
# default build; present only where Doxygen is installed.
find_package(Doxygen QUIET)
if(DOXYGEN_FOUND)
  set(KESTRUNE_DOCS_OUTPUT ${PROJECT_BINARY_DIR}/docs/api)
  configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${PROJECT_BINARY_DIR}/docs/Doxyfile @ONLY)
  add_custom_target(docs
                    COMMAND ${CMAKE_COMMAND} -E make_directory ${KESTRUNE_DOCS_OUTPUT}
                    COMMAND Doxygen::doxygen ${PROJECT_BINARY_DIR}/docs/Doxyfile
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    COMMENT "API reference in ${KESTRUNE_DOCS_OUTPUT}/html"
                    VERBATIM)
endif()
