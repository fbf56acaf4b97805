# What every PKCS#11 client test (clients/, clients_tls/) needs: the
# programs the scripts run, the sanitizer runtime a client is given, the
# libraries preloaded into clients and servers, the settings every script
# reads (client_lib.sh), and the rule that makes a script's cases tests.
find_program(KESTRUNE_BASH bash REQUIRED)
find_program(KESTRUNE_OPENSSL openssl REQUIRED)

# kestrune_client_preload(TARGET SOURCE): a small library preloaded into a
# client or a server. Built without sanitizers, for programs built without.
function(kestrune_client_preload target source)
  add_library(${target} MODULE ${source})
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  target_compile_definitions(${target} PRIVATE _GNU_SOURCE)
  target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
  set_target_properties(${target} PROPERTIES PREFIX "")
endfunction()

# The clients are not built with our sanitizer, yet load the module that is:
# its runtime must be the first library of their process, so it is preloaded
# into them (their leak check off: their allocations are not ours). With
# ASan, a second piece follows it (asan_first_locale.c): programs linked with
# libp11-kit would otherwise start the runtime inside newlocale and hang at
# exit.
set(KESTRUNE_CLIENT_SANITIZER_RUNTIME "")
set(KESTRUNE_CLIENT_FIRST_LOCALE "")
if(KESTRUNE_SANITIZE MATCHES "address|thread")
  if(KESTRUNE_SANITIZE MATCHES "address")
    set(runtime_gcc libasan.so)
    set(runtime_clang libclang_rt.asan-${CMAKE_SYSTEM_PROCESSOR}.so)
  else()
    set(runtime_gcc libtsan.so)
    set(runtime_clang libclang_rt.tsan-${CMAKE_SYSTEM_PROCESSOR}.so)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(runtime ${runtime_clang})
  else()
    set(runtime ${runtime_gcc})
  endif()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
                  OUTPUT_VARIABLE KESTRUNE_CLIENT_SANITIZER_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${KESTRUNE_CLIENT_SANITIZER_RUNTIME}" OR NOT EXISTS "${KESTRUNE_CLIENT_SANITIZER_RUNTIME}")
    # The client tests then fail, saying so.
    message(WARNING "the compiler names no shared sanitizer runtime ${runtime}"
                    " (${KESTRUNE_CLIENT_SANITIZER_RUNTIME}): the PKCS#11 client tests will fail")
  endif()
  if(KESTRUNE_SANITIZE MATCHES "address")
    kestrune_client_preload(p11front_asan_first_locale ${CMAKE_CURRENT_LIST_DIR}/asan_first_locale.c)
    set(KESTRUNE_CLIENT_FIRST_LOCALE $<TARGET_FILE:p11front_asan_first_locale>)
  endif()
endif()

# The settings client_lib.sh reads. The module finds the library by its
# soname; in the build tree it is in LIBRARY_FOLDER.
set(KESTRUNE_CLIENT_TEST_ENVIRONMENT
    "KESTRUNE=$<TARGET_FILE:kestrune_tool>" "P11_MODULE=$<TARGET_FILE:kestrune_pkcs11>"
    "LIBRARY_FOLDER=$<TARGET_FILE_DIR:kestrune>" "OPENSSL=${KESTRUNE_OPENSSL}"
    "SANITIZER_RUNTIME=${KESTRUNE_CLIENT_SANITIZER_RUNTIME}" "SANITIZER_FIRST_LOCALE=${KESTRUNE_CLIENT_FIRST_LOCALE}")

# kestrune_add_client_tests(PREFIX SCRIPT ENVIRONMENT CASE...): each CASE of
# SCRIPT, a test PREFIX.CASE on a fresh software token, and again as
# pkcs11.PREFIX.CASE on a SoftHSM2 token of its own (on_softhsm) behind
# libksv_pkcs11.so. ENVIRONMENT is the script's own settings (a list).
function(kestrune_add_client_tests prefix script environment)
  set(settings ${KESTRUNE_CLIENT_TEST_ENVIRONMENT} ${environment})
  foreach(case ${ARGN})
    add_test(NAME ${prefix}.${case} COMMAND ${KESTRUNE_BASH} ${script} ${case})
    set_tests_properties(${prefix}.${case} PROPERTIES LABELS integration TIMEOUT 300
                         ENVIRONMENT "${settings};KESTRUNE_DEVICE_LIBRARY=$<TARGET_FILE:ksv_soft>")
    if(TARGET ksv_pkcs11)
      add_test(NAME pkcs11.${prefix}.${case} COMMAND on_softhsm ${KESTRUNE_BASH} ${script} ${case})
      set_tests_properties(pkcs11.${prefix}.${case} PROPERTIES LABELS "integration;pkcs11" TIMEOUT 300
                           ENVIRONMENT "${KESTRUNE_PKCS11_TEST_ENVIRONMENT};${settings}")
    endif()
  endforeach()
endfunction()
