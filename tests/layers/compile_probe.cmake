# cmake -DCOMPILER=... -DFLAGS=file -DHEADER=room/file.h -DEXPECT=forbidden|allowed
#       -DFOLDER=folder -P compile_probe.cmake
# Compiles a source that includes HEADER and nothing else, alone in FOLDER
# (so that the include is found only through the flags), with the flags of
# FLAGS (one a line).
file(REMOVE_RECURSE ${FOLDER})
file(MAKE_DIRECTORY ${FOLDER})
file(WRITE ${FOLDER}/probe.cpp "#include \"${HEADER}\"\n")
file(STRINGS ${FLAGS} flags)
list(FILTER flags EXCLUDE REGEX "^$")
execute_process(COMMAND ${COMPILER} -std=c++20 -fsyntax-only ${flags} ${FOLDER}/probe.cpp
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
message("${output}")
if(EXPECT STREQUAL "allowed")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${HEADER} should compile with these flags and does not")
  endif()
elseif(EXPECT STREQUAL "forbidden")
  if(result EQUAL 0)
    message(FATAL_ERROR "${HEADER} compiles, and the room may not include it")
  endif()
  # It must fail because the header is not there, not for another reason.
  string(REPLACE "." "\\." header_pattern "${HEADER}")
  if(NOT output MATCHES "${header_pattern}'?:? (No such file or directory|file not found)")
    message(FATAL_ERROR "${HEADER} failed to compile for another reason than its absence")
  endif()
else()
  message(FATAL_ERROR "EXPECT is forbidden or allowed, not ${EXPECT}")
endif()
