# Cross-compiling Kestrune.dll for 32-bit Windows with Debian's mingw-w64
# (the -posix compilers, whose C++ runtime has std::thread and std::mutex).
# The GCC and C++ runtimes are linked statically, so the DLLs need nothing
# beside them but the system's own.
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-mingw.cmake \
#         -DKESTRUNE_WINDOWS_DEPS=build-windows/deps/install
#
# scripts/setup-windows builds the dependencies; scripts/test-windows does all of it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(KESTRUNE_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${KESTRUNE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KESTRUNE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KESTRUNE_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${KESTRUNE_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${KESTRUNE_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${KESTRUNE_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static runtime: no libgcc_s, libstdc++ or winpthread DLL to ship.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs run under Wine.
find_program(KESTRUNE_WINE wine)
if(KESTRUNE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTRUNE_WINE})
endif()

# The static libcrypto and SQLite that scripts/setup-windows builds.
if(DEFINED KESTRUNE_WINDOWS_DEPS)
  get_filename_component(KESTRUNE_WINDOWS_DEPS "${KESTRUNE_WINDOWS_DEPS}" ABSOLUTE)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(OPENSSL_INCLUDE_DIR ${KESTRUNE_WINDOWS_DEPS}/include CACHE PATH "")
  set(OPENSSL_CRYPTO_LIBRARY ${KESTRUNE_WINDOWS_DEPS}/lib/libcrypto.a CACHE FILEPATH "")
  set(LIB_EAY ${KESTRUNE_WINDOWS_DEPS}/lib/libcrypto.a CACHE FILEPATH "")  # FindOpenSSL on MinGW
  set(SQLite3_INCLUDE_DIR ${KESTRUNE_WINDOWS_DEPS}/include CACHE PATH "")
  set(SQLite3_LIBRARY ${KESTRUNE_WINDOWS_DEPS}/lib/libsqlite3.a CACHE FILEPATH "")
endif()
