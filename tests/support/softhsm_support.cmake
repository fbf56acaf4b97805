# SoftHSM2, p11-kit and the device library under test, found once;
# kestrune_softhsm_support: a SoftHSM2 token of its own in a temporary folder
# and the child processes around it (for the tests and the benchmarks); and
# on_softhsm PROGRAM [ARGUMENTS...], which runs a program on such a token (the
# integration programs on the PKCS#11 device, the tool's shell tests and
# scripts/demo --pkcs11). Every SoftHSM2 token is made by SoftHsmToken, in
# process (the device library's own tests, the interface table, the remote
# token) or through on_softhsm.
if(TARGET kestrune_softhsm_support)
  return()
endif()

find_file(KESTRUNE_SOFTHSM2_MODULE libsofthsm2.so
          PATHS /usr/lib/softhsm /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/softhsm /usr/local/lib/softhsm
          NO_DEFAULT_PATH DOC "SoftHSM2's PKCS#11 module")
find_program(KESTRUNE_SOFTHSM2_UTIL softhsm2-util DOC "SoftHSM2's token tool")
find_program(KESTRUNE_P11_KIT p11-kit DOC "p11-kit's tool (its server exports a module on a socket)")
find_file(KESTRUNE_P11_KIT_CLIENT p11-kit-client.so
          PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkcs11 /usr/lib/pkcs11 /usr/local/lib/pkcs11
          NO_DEFAULT_PATH DOC "p11-kit's client module (a module behind a p11-kit server's socket)")
foreach(needed KESTRUNE_SOFTHSM2_MODULE KESTRUNE_SOFTHSM2_UTIL KESTRUNE_P11_KIT KESTRUNE_P11_KIT_CLIENT)
  if(NOT ${needed})
    # The tests on SoftHSM2 then fail, saying what is missing: they never skip.
    if(KESTRUNE_BUILD_TESTS)
      set(level WARNING)
    else()
      set(level STATUS)
    endif()
    message(${level} "${needed} not found: the tests and the demo on SoftHSM2 will fail (scripts/setup "
                     "installs softhsm2, p11-kit and p11-kit-modules)")
  endif()
endforeach()

# The device library under test. Without it (KESTRUNE_BUILD_PKCS11=OFF) the
# tests on SoftHSM2 look for it where the build would put it, and fail.
if(TARGET ksv_pkcs11)
  set(KESTRUNE_PKCS11_DEVICE_FILE $<TARGET_FILE:ksv_pkcs11>)
else()
  set(KESTRUNE_PKCS11_DEVICE_FILE ${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/libksv_pkcs11.so)
endif()

add_library(kestrune_softhsm_support STATIC EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tests/support/child_process.cpp
            ${CMAKE_SOURCE_DIR}/tests/support/softhsm_token.cpp)
target_include_directories(kestrune_softhsm_support PUBLIC ${CMAKE_SOURCE_DIR}/tests/support)
target_compile_definitions(kestrune_softhsm_support PRIVATE
                           KESTRUNE_SOFTHSM2_MODULE="${KESTRUNE_SOFTHSM2_MODULE}"
                           KESTRUNE_SOFTHSM2_UTIL="${KESTRUNE_SOFTHSM2_UTIL}"
                           KESTRUNE_PKCS11_DEVICE_FILE="${KESTRUNE_PKCS11_DEVICE_FILE}")
target_link_libraries(kestrune_softhsm_support PRIVATE kestrune_warnings)


# Built with whatever needs it (the tests depend on it), or by its name.
add_executable(on_softhsm EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tests/support/on_softhsm_main.cpp)
target_link_libraries(on_softhsm PRIVATE kestrune_softhsm_support kestrune_warnings)
