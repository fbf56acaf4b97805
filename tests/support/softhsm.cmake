# The integration programs a second time, on a PKCS#11 token: libksv_pkcs11.so
# over SoftHSM2, each test process on a token of its own that on_softhsm
# makes before the program starts (the library loads and initialises its
# device library before the program's own code runs) and removes after it.
# Tests on that device are named pkcs11.<suite>.<case> and labelled
# `pkcs11`; the cases that the module cannot meet are listed, each with its
# reason, in tests/pkcs11_exclusions.txt.

set(KESTRUNE_PKCS11_EXCLUSIONS_FILE ${CMAKE_SOURCE_DIR}/tests/pkcs11_exclusions.txt)

# on_softhsm, the one maker of SoftHSM2 tokens for programs and scripts.
include(${CMAKE_CURRENT_LIST_DIR}/softhsm_support.cmake)

# SoftHSM2 keeps some of its allocations to the end of the process; they are
# its own, not ours, and named in this file. LeakSanitizer goes on checking
# everything else.
set(KESTRUNE_PKCS11_TEST_ENVIRONMENT
    "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/softhsm2_leaks.supp:print_suppressions=0")

# The exclusions, read once: for each program a GoogleTest negative filter,
# or the whole program.
set_property(DIRECTORY ${CMAKE_SOURCE_DIR}/tests APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${KESTRUNE_PKCS11_EXCLUSIONS_FILE})
file(STRINGS ${KESTRUNE_PKCS11_EXCLUSIONS_FILE} kestrune_exclusion_lines)
set(KESTRUNE_PKCS11_EXCLUDED_PROGRAMS "")
set(KESTRUNE_PKCS11_EXCLUSION_PAIRS "")
foreach(line ${kestrune_exclusion_lines})
  if(line MATCHES "^[ \t]*(#|$)")
    continue()
  endif()
  if(NOT line MATCHES "^([A-Za-z0-9_]+)[ \t]+([^ \t]+)[ \t]+(.*[^ \t].*)$")
    message(FATAL_ERROR "${KESTRUNE_PKCS11_EXCLUSIONS_FILE}: a line is 'program pattern reason', "
                        "and every exclusion gives its reason: '${line}'")
  endif()
  list(APPEND KESTRUNE_PKCS11_EXCLUDED_PROGRAMS ${CMAKE_MATCH_1})
  list(APPEND KESTRUNE_PKCS11_EXCLUSION_PAIRS "${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}")
  if(CMAKE_MATCH_2 STREQUAL "*")
    set_property(GLOBAL PROPERTY KESTRUNE_PKCS11_SKIP_${CMAKE_MATCH_1} TRUE)
  else()
    set_property(GLOBAL APPEND_STRING PROPERTY KESTRUNE_PKCS11_FILTER_${CMAKE_MATCH_1} ":${CMAKE_MATCH_2}")
  endif()
endforeach()
list(REMOVE_DUPLICATES KESTRUNE_PKCS11_EXCLUDED_PROGRAMS)

# kestrune_run_on_pkcs11(PROGRAM): the tests of an integration program again,
# on libksv_pkcs11.so over a SoftHSM2 token of each test's own, less the
# excluded cases.
function(kestrune_run_on_pkcs11 program)
  set_property(GLOBAL APPEND PROPERTY KESTRUNE_PKCS11_PROGRAMS ${program})
  get_property(skip GLOBAL PROPERTY KESTRUNE_PKCS11_SKIP_${program})
  if(skip)
    return()
  endif()
  get_property(excluded GLOBAL PROPERTY KESTRUNE_PKCS11_FILTER_${program})
  set(filter "")
  if(excluded)
    string(SUBSTRING "${excluded}" 1 -1 excluded)
    set(filter TEST_FILTER "-${excluded}")
  endif()
  add_dependencies(${program} on_softhsm)
  if(TARGET ksv_pkcs11)
    add_dependencies(${program} ksv_pkcs11)
  endif()
  # gtest_discover_tests takes the program's launcher from this property when
  # it is called; the program's other tests keep none.
  set_property(TARGET ${program} PROPERTY CROSSCOMPILING_EMULATOR $<TARGET_FILE:on_softhsm>)
  gtest_discover_tests(${program} TEST_PREFIX pkcs11. ${filter} DISCOVERY_TIMEOUT 60
                       TEST_LIST ${program}_PKCS11_TESTS
                       PROPERTIES ENVIRONMENT "${KESTRUNE_PKCS11_TEST_ENVIRONMENT}")
  set_property(TARGET ${program} PROPERTY CROSSCOMPILING_EMULATOR)
  # Two labels (gtest_discover_tests would split a list): set once the tests are known.
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${program}_pkcs11_labels.cmake)
  file(WRITE ${script} "set_tests_properties(\${${program}_PKCS11_TESTS} PROPERTIES LABELS \"integration;pkcs11\")\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# Every program that the exclusions name runs on the PKCS#11 token (checked
# here), and every pattern still names a case of it (a test): a renamed or
# removed program or case would leave its line behind, excluding nothing.
function(kestrune_check_pkcs11_exclusions)
  get_property(programs GLOBAL PROPERTY KESTRUNE_PKCS11_PROGRAMS)
  foreach(program ${KESTRUNE_PKCS11_EXCLUDED_PROGRAMS})
    if(NOT program IN_LIST programs)
      message(FATAL_ERROR "${KESTRUNE_PKCS11_EXCLUSIONS_FILE} names ${program}, which is no integration "
                          "program run on the PKCS#11 token")
    endif()
  endforeach()
  set(arguments "")
  set(pairs ${KESTRUNE_PKCS11_EXCLUSION_PAIRS})
  while(pairs)
    list(POP_FRONT pairs program pattern)
    list(APPEND arguments $<TARGET_FILE:${program}> ${pattern})
  endwhile()
  add_test(NAME pkcs11.exclusions_name_cases
           COMMAND ${CMAKE_SOURCE_DIR}/tests/support/check_pkcs11_exclusions.sh ${arguments})
  set_tests_properties(pkcs11.exclusions_name_cases PROPERTIES LABELS "unit;pkcs11")
endfunction()

# The tool's demo, the road of one signature, on the PKCS#11 token as
# `scripts/demo --pkcs11` runs it.
add_test(NAME pkcs11.tool_demo COMMAND on_softhsm $<TARGET_FILE:kestrune_tool> demo)
set_tests_properties(pkcs11.tool_demo PROPERTIES LABELS "integration;pkcs11;tool" TIMEOUT 300
                     RESOURCE_LOCK status_memory PASS_REGULAR_EXPRESSION "demo passed: every step succeeded"
                     ENVIRONMENT "${KESTRUNE_PKCS11_TEST_ENVIRONMENT}")
