# Shared test sources that the Windows build leaves out, with the reason.
set(KESTRUNE_WINDOWS_SKIPPED
    # POSIX shared memory objects and the robust pthread mutex; the Windows
    # status memory and locks have their own tests here.
    admin/status_memory_unit_test.cpp
    admin/device_status_unit_test.cpp
    filestore/machine_lock_unit_test.cpp
    # The software token's tool as the status writer (posix_spawn).
    admin/device_status_integration_test.cpp
    # Other processes through posix_spawn.
    filestore/processes_integration_test.cpp
    # Symbolic links and Linux thread ids.
    device/trace_unit_test.cpp
    symmetric/log_unit_test.cpp
    # Assumes a 64-bit BN_ULONG.
    symmetric/keypair_unit_test.cpp
)

# Cases left out of programs that otherwise run, by GoogleTest filter.
set(KESTRUNE_WINDOWS_SKIPPED
    ${KESTRUNE_WINDOWS_SKIPPED}
    # They run the openssl program, which a Windows process under Wine
    # does not have.
    keys/keys_openssl_unit_test.cpp
    keys/keys_openssl_integration_test.cpp
)
# An empty environment variable does not exist on Windows: setting one
# removes it, so the empty DefaultPin case reads the default.
set(KESTRUNE_WINDOWS_FILTER_admin_pins_unit_test "-Pins.AMalformedDefaultPinIsRefusedBeforeConnecting")
# Pointers are 4 bytes here, so a 4-byte context holder is wide enough; and
# two cases compare with the openssl program.
set(KESTRUNE_WINDOWS_FILTER_symmetric_cipher_unit_test "-SymmetricCipher.RefusesBadArgumentsInOrderWithoutConnecting")
set(KESTRUNE_WINDOWS_FILTER_symmetric_cipher_interop_integration_test_integration
    "-CipherInterop.FinalStepEqualsOpensslEncAndDecryptsBack:CipherInterop.GeneratedKeysWorkWithTheCiphers")
