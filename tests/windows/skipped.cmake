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
