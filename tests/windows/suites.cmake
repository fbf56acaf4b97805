# The shared test sources that the Windows build runs, named one by one: a
# test added to the POSIX suite joins this one once it has been seen to
# build and pass on Windows.
set(KESTRUNE_WINDOWS_UNIT_SOURCES
    admin/pins_unit_test.cpp
    filestore/files_unit_test.cpp
    filestore/label_directory_unit_test.cpp
    keys/keys_containers_unit_test.cpp
    keys/keys_formats_unit_test.cpp
    keys/keys_lifecycle_unit_test.cpp
    keys/keys_rsa_unit_test.cpp
    keys/keys_table_unit_test.cpp
    soak/interrupted_delete_unit_test.cpp
    symmetric/cipher_unit_test.cpp
    symmetric/digest_unit_test.cpp
    keys/keys_keypair_unit_test.cpp
    keys/keys_properties_unit_test.cpp
    keys/keys_symmetric_unit_test.cpp
    exports/random_checks_unit_test.cpp
    exports/lifecycle_unit_test.cpp
    exports/guard_unit_test.cpp
    call/rules_unit_test.cpp
)
set(KESTRUNE_WINDOWS_INTEGRATION_SOURCES
    admin/pins_integration_test.cpp
    filestore/files_integration_test.cpp
    keys/keys_lifecycle_integration_test.cpp
    symmetric/cipher_interop_integration_test.cpp
    symmetric/wrap_integration_test.cpp
    integration/random_integration_test.cpp
)
# Left out, and why:
# - admin/status_memory_unit_test.cpp, admin/device_status_unit_test.cpp,
#   filestore/machine_lock_unit_test.cpp: POSIX shared memory objects, lock
#   files and flock; status_memory_processes_test.cpp here covers the
#   Windows status memory, its mutex and the device status export.
# - admin/device_status_integration_test.cpp, filestore/processes_integration_test.cpp:
#   other processes through posix_spawn and the POSIX ksv-soft tool.
# - device/trace_unit_test.cpp (symbolic links), call/log_unit_test.cpp
#   (Linux thread ids); log_test.cpp here covers the Windows log.
# - keys/keys_openssl_unit_test.cpp, keys/keys_openssl_integration_test.cpp:
#   they run the openssl program, which a Windows process under Wine lacks.

# Cases left out of programs that otherwise run, by GoogleTest filter.
# An empty environment variable does not exist on Windows: setting one
# removes it, so the empty DefaultPin case reads the default.
set(KESTRUNE_WINDOWS_FILTER_admin_pins_unit_test "-Pins.AMalformedDefaultPinIsRefusedBeforeConnecting")
# Pointers are 4 bytes here, so a 4-byte context holder is wide enough.
set(KESTRUNE_WINDOWS_FILTER_symmetric_cipher_unit_test "-SymmetricCipher.RefusesBadArgumentsInOrderWithoutConnecting")
# Both compare with the openssl program.
set(KESTRUNE_WINDOWS_FILTER_symmetric_cipher_interop_integration_test
    "-Ciphers/CipherRow.FinalStepEqualsOpensslEncAndDecryptsBack/*:CipherInterop.GeneratedKeysWorkWithTheCiphers")
