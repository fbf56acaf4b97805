# The tests' two support libraries, for the POSIX test tree and the Windows
# one alike:
#  kestrune_integration_support: a store of its own per test process and the
#    software token's checks, for programs that go through the exports;
#  kestrune_test_support: FakeDevice on the library's core, for unit tests.
# kestrune_add_test_support_libraries([SOURCES extra...] [COMPILE_OPTIONS options...]
#                                     [LIBRARIES libraries...]): SOURCES and
# LIBRARIES join the integration support (what only one platform builds);
# COMPILE_OPTIONS apply to both.
function(kestrune_add_test_support_libraries)
  cmake_parse_arguments(ARG "" "" "SOURCES;COMPILE_OPTIONS;LIBRARIES" ${ARGN})
  set(support ${CMAKE_SOURCE_DIR}/tests/support)

  add_library(kestrune_integration_support STATIC ${support}/temp_store.cpp ${support}/soft_token_complete.cpp
              ${ARG_SOURCES})
  target_include_directories(kestrune_integration_support PUBLIC ${support} ${CMAKE_SOURCE_DIR}/include)
  target_compile_options(kestrune_integration_support PRIVATE ${ARG_COMPILE_OPTIONS})
  target_link_libraries(kestrune_integration_support PUBLIC GTest::gtest kestrune_common kestrune_whole_tree PRIVATE ${ARG_LIBRARIES}
                        kestrune_warnings)

  add_library(kestrune_test_support STATIC ${support}/fake_device.cpp)
  target_include_directories(kestrune_test_support PUBLIC ${support})
  target_compile_options(kestrune_test_support PRIVATE ${ARG_COMPILE_OPTIONS})
  target_link_libraries(kestrune_test_support PUBLIC kestrune_core kestrune_integration_support GTest::gtest
                        PRIVATE kestrune_warnings)
endfunction()

# kestrune_test_program_name(VARIABLE FOLDER STEM): a test program's name,
# <folder>_<stem>, where a stem that already begins with its folder's name
# keeps it once (keys/keys_formats_unit_test.cpp: keys_formats_unit_test).
function(kestrune_test_program_name variable folder stem)
  string(FIND "${stem}" "${folder}_" at)
  if(at EQUAL 0)
    set(${variable} ${stem} PARENT_SCOPE)
  else()
    set(${variable} ${folder}_${stem} PARENT_SCOPE)
  endif()
endfunction()
