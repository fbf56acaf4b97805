// The record of KSV_ListContainers: each container name as its length (u32
// LE) followed by its bytes. Written by the device libraries, read by the
// tool; a length prefix, so that a name holding any byte reads back whole.
#pragma once

#include "common/endian.h"

#include <ksv_api.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace kestrune::common {

// Appends one name to a listing. The caller keeps names far below 4 GiB (the
// devices hold at most 255 bytes each).
inline void appendListedName(std::vector<uint8_t> &listing, const uint8_t *name, size_t size) {
    uint8_t length[KSV_LISTED_NAME_LENGTH_SIZE];
    storeU32(length, static_cast<uint32_t>(size));
    listing.insert(listing.end(), length, length + sizeof length);
    listing.insert(listing.end(), name, name + size);
}

// The names of a listing in order; nullopt if a length runs past the end.
[[nodiscard]] inline std::optional<std::vector<std::vector<uint8_t>>> parseListedNames(const uint8_t *listing,
                                                                                      size_t size) {
    std::vector<std::vector<uint8_t>> names;
    size_t at = 0;
    while (at < size) {
        if (size - at < KSV_LISTED_NAME_LENGTH_SIZE) return std::nullopt;
        const uint32_t length = loadU32(listing + at);
        at += KSV_LISTED_NAME_LENGTH_SIZE;
        if (length > size - at) return std::nullopt;
        names.emplace_back(listing + at, listing + at + length);
        at += length;
    }
    return names;
}

}  // namespace kestrune::common
