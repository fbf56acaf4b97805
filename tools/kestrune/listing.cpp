/*
 * Gets the container names from an optional function of the device library that is already in the
 * process. listContainers finds that library, looks the function up, asks it first for the size
 * and then for the names, and splits the zero-terminated result into strings. A missing library or
 * function gives nullopt, while a failing call throws. The library handle must stay open until the
 * last call through the function pointer.
 */
#include "listing.h"

#include <ksv_soft_listing.h>

#include <cstdlib>
#include <dlfcn.h>
#include <memory>

namespace kestrune::tool {
namespace {

struct LibraryClose {
    void operator()(void *library) const { dlclose(library); }
};
using Library = std::unique_ptr<void, LibraryClose>;

// The device library as the library loaded it: RTLD_NOLOAD only finds an
// object already in the process, so nothing new is ever loaded from here.
Library loadedDeviceLibrary() {
    constexpr int kFlags = RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD;
    // A configured library decides alone: if it is not loaded, the result is empty and the default
    // names below are not tried.
    if (const char *configured = std::getenv("KESTRUNE_DEVICE_LIBRARY"); configured && *configured) {
        return Library(dlopen(configured, kFlags));
    }
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&TSCA_Login), &info) != 0 && info.dli_fname) {
        std::string folder = info.dli_fname;
        // "/opt/lib/libx.so" becomes "/opt/lib/". Without a slash, find_last_of gives npos, npos +
        // 1 wraps to 0, and the folder becomes empty, leaving the bare file name.
        folder.erase(folder.find_last_of('/') + 1);
        if (Library beside{dlopen((folder + "libksv_soft.so").c_str(), kFlags)}) return beside;
    }
    return Library(dlopen("libksv_soft.so", kFlags));
}

// A name counts only once its zero byte is reached: "a\0b\0" gives "a" and "b".
std::vector<std::string> splitNames(const Bytes &names) {
    std::vector<std::string> result;
    std::string current;
    for (const uint8_t byte : names) {
        if (byte == 0) {
            result.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(static_cast<char>(byte));
        }
    }
    return result;
}

}  // namespace

std::optional<std::vector<std::string>> listContainers() {
    const Library library = loadedDeviceLibrary();
    if (!library) return std::nullopt;
    const auto list = reinterpret_cast<KSV_SoftListContainers_fn>(dlsym(library.get(), "KSV_SoftListContainers"));
    if (!list) return std::nullopt;
    // Another process may add a container between the two calls: ask again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        uint32_t length = 0;
        check(list(nullptr, &length), "listing the containers");
        Bytes names(length, 0);
        const uint32_t status = list(names.data(), &length);
        if (status == KSV_E_BUFFER_TOO_SMALL) continue;
        check(status, "listing the containers");
        // The second call may report fewer bytes than the first, so the unused tail is cut off
        // before splitting.
        names.resize(length);
        return splitNames(names);
    }
    throw TokenError("listing the containers", KSV_E_BUFFER_TOO_SMALL);
}

}  // namespace kestrune::tool
