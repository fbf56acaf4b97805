// The writer side of the status memory for the Windows tests: another
// process, as the token software's own writer is.
//
//   status_writer MEMORY MUTEX EVENT set BYTE      write byte 0 under the mutex
//   status_writer MEMORY MUTEX EVENT hold MS       hold the mutex for MS ms
//   status_writer MEMORY MUTEX EVENT abandon       end while holding the mutex
//
// EVENT is signalled once the writer has done its part (for hold and
// abandon: once it owns the mutex). Exit code 0 on success.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr DWORD kMemorySize = 1024;

int fail(const char *what) {
    std::fprintf(stderr, "status_writer: %s failed (%lu)\n", what, static_cast<unsigned long>(::GetLastError()));
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: status_writer MEMORY MUTEX EVENT set BYTE|hold MS|abandon\n");
        return 64;
    }
    const char *action = argv[4];
    HANDLE mapping =
        ::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kMemorySize, argv[1]);
    if (!mapping) return fail("CreateFileMappingA");
    auto *view = static_cast<unsigned char *>(::MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, kMemorySize));
    if (!view) return fail("MapViewOfFile");
    HANDLE mutex = ::CreateMutexA(nullptr, FALSE, argv[2]);
    if (!mutex) return fail("CreateMutexA");
    HANDLE event = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[3]);
    if (!event) return fail("OpenEventA");
    if (::WaitForSingleObject(mutex, 10000) != WAIT_OBJECT_0) return fail("WaitForSingleObject");

    if (std::strcmp(action, "set") == 0 && argc > 5) {
        view[0] = static_cast<unsigned char>(std::strtoul(argv[5], nullptr, 0));
        ::ReleaseMutex(mutex);
        ::SetEvent(event);
        return 0;
    }
    if (std::strcmp(action, "hold") == 0 && argc > 5) {
        ::SetEvent(event);
        ::Sleep(static_cast<DWORD>(std::strtoul(argv[5], nullptr, 0)));
        ::ReleaseMutex(mutex);
        return 0;
    }
    if (std::strcmp(action, "abandon") == 0) {
        view[0] = 0xEE;  // a write cut short
        ::SetEvent(event);
        ::ExitProcess(0);  // still owning the mutex
    }
    return 64;
}
