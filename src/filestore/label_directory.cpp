#include "filestore/internal.h"
#include "platform/no_destructor.h"

#include <array>
#include <cstring>

namespace kestrune::filestore {
namespace {

using Lengths = std::array<uint8_t, kSlotCount>;

// 0 to 3 for a valid category bit, else -1.
int categoryIndexOf(uint32_t categoryBit) {
    switch (categoryBit) {
    case 1:
        return 0;
    case 2:
        return 1;
    case 4:
        return 2;
    case 8:
        return 3;
    default:
        return -1;
    }
}

uint32_t regionOffset(int categoryIndex) { return static_cast<uint32_t>(categoryIndex) * kRegionSize; }

uint32_t lengthOffset(int categoryIndex, uint32_t slot) { return regionOffset(categoryIndex) + slot; }

uint32_t fieldOffset(int categoryIndex, uint32_t slot) {
    return regionOffset(categoryIndex) + kLabelFieldOffset + kLabelFieldSize * slot;
}

// 00 03 15 (16 * category), twelve zero bytes, level 4: a file path without
// its slot.
KSV_ObjectPath pathPrefix(int categoryIndex) {
    KSV_ObjectPath path{};
    path.idBytes[0] = 0x00;
    path.idBytes[1] = 0x03;
    path.idBytes[2] = 0x15;
    path.idBytes[3] = static_cast<uint8_t>(0x10 * categoryIndex);
    path.level = 4;
    return path;
}

void setSlot(KSV_ObjectPath &path, uint32_t slot) {
    path.idBytes[3] = static_cast<uint8_t>((path.idBytes[3] & 0xF0u) | slot);
}

// Reads exactly `size` directory bytes at `offset`. A read that succeeds
// with fewer bytes is a device failure: the caller relies on all of them.
uint32_t readDirectory(const call::Connection &device, uint32_t offset, uint8_t *buffer, uint32_t size) {
    const KSV_ObjectPath path = labelDirectoryPath();
    uint32_t length = size;
    const uint32_t status = device.dev().readDataEx(device.handle(), &path, offset, buffer, &length);
    if (status != 0) return status;
    return length == size ? TS_OK : TS_E_DEVICE_FAILED;
}

uint32_t writeDirectory(const call::Connection &device, uint32_t offset, const uint8_t *bytes, uint32_t size) {
    const KSV_ObjectPath path = labelDirectoryPath();
    return device.dev().writeDataEx(device.handle(), &path, offset, bytes, size);
}

uint32_t readLengths(const call::Connection &device, int categoryIndex, Lengths &lengths) {
    lengths.fill(0);
    return readDirectory(device, regionOffset(categoryIndex), lengths.data(), kSlotCount);
}

// The outcome of a search for a label among a category's slots.
struct Search {
    uint32_t status = TS_OK;  // the status of a failed read of a label field
    int slot = -1;            // the first slot that holds the label, or -1
};

// Compares the label with every slot whose length byte equals its length,
// each against the slot's own field; other slots are passed over unread.
Search searchLabel(const call::Connection &device, int categoryIndex, const Lengths &lengths, const uint8_t *label,
                   uint32_t labelLength) {
    std::array<uint8_t, kLabelFieldSize> field{};
    for (uint32_t slot = 0; slot < kSlotCount; ++slot) {
        if (lengths[slot] != labelLength) continue;
        const uint32_t status = readDirectory(device, fieldOffset(categoryIndex, slot), field.data(), labelLength);
        if (status != 0) return {status, -1};
        if (std::memcmp(field.data(), label, labelLength) == 0) return {TS_OK, static_cast<int>(slot)};
    }
    return {};
}

// No label of these lengths can be in the directory: a length byte of 0 marks
// a free slot, and a field holds at most 63 bytes.
bool isStorableLength(uint32_t labelLength) { return labelLength >= 1 && labelLength <= kMaxLabelLength; }

// A label found in the directory: its category, its slot, and the
// category's length bytes as they were read.
struct Located {
    int category = -1;
    size_t slot = 0;
    Lengths lengths{};
};

// Checks the arguments, points *filePath at the category and finds `label`
// there: 0 with `located` filled, else the status that ends the call.
uint32_t locateLabel(const call::Connection &device, uint32_t categoryBit, KSV_ObjectPath *filePath,
                     const uint8_t *label, uint32_t labelLength, Located &located) {
    if (label == nullptr || filePath == nullptr) return TS_E_INVALID_PARAM;
    located.category = categoryIndexOf(categoryBit);
    if (located.category < 0) return TS_E_INVALID_PARAM;
    *filePath = pathPrefix(located.category);
    if (const uint32_t status = readLengths(device, located.category, located.lengths); status != 0) return status;
    // Read first like any lookup, so that a directory that cannot be read
    // says so whatever the label; no slot can hold these lengths.
    if (!isStorableLength(labelLength)) return TS_E_LABEL_NOT_FOUND;
    const Search found = searchLabel(device, located.category, located.lengths, label, labelLength);
    if (found.status != 0) return found.status;
    if (found.slot < 0) return TS_E_LABEL_NOT_FOUND;
    located.slot = static_cast<size_t>(found.slot);
    return TS_OK;
}

}  // namespace

KSV_ObjectPath labelDirectoryPath() {
    KSV_ObjectPath path{};
    path.idBytes[0] = 0x00;
    path.idBytes[1] = 0x03;
    path.idBytes[2] = 0x15;
    path.idBytes[3] = 0x40;
    path.level = 4;
    return path;
}

uint32_t categoryBitOf(uint32_t category) { return category < kCategoryCount ? 1u << category : 0u; }

KSV_ObjectPath filePathOf(uint32_t categoryBit, uint32_t slot) {
    KSV_ObjectPath path = pathPrefix(categoryIndexOf(categoryBit));
    setSlot(path, slot);
    return path;
}

uint32_t ensureLabelDirectory(const call::Connection &device) {
    const KSV_ObjectPath path = labelDirectoryPath();
    uint32_t size = 0;
    const uint32_t status = device.dev().readData(device.handle(), &path, nullptr, &size);
    if (status != KSV_E_FILE_NOT_FOUND) return status;
    const std::array<uint8_t, kDirectorySize> empty{};
    return device.dev().writeData(device.handle(), &path, empty.data(), kDirectorySize, kDirectoryWriteFlags,
                                  kDirectoryWriteAccess);
}

uint32_t findImportSlot(const call::Connection &device, uint32_t categoryBit, const uint8_t *label,
                        uint32_t labelLength, KSV_ObjectPath *filePath) {
    if (filePath == nullptr || label == nullptr) return TS_E_INVALID_PARAM;
    if (!isStorableLength(labelLength)) return TS_E_BAD_LENGTH;
    const int category = categoryIndexOf(categoryBit);
    if (category < 0) return TS_E_INVALID_PARAM;
    *filePath = pathPrefix(category);

    if (const uint32_t status = ensureLabelDirectory(device); status != 0) return status;
    Lengths lengths{};
    if (const uint32_t status = readLengths(device, category, lengths); status != 0) return status;

    const Search found = searchLabel(device, category, lengths, label, labelLength);
    if (found.status != 0) return TS_E_DEVICE_FAILED;
    if (found.slot >= 0) {
        setSlot(*filePath, static_cast<uint32_t>(found.slot));
        return TS_OK;
    }
    for (uint32_t slot = 0; slot < kSlotCount; ++slot) {
        if (lengths[slot] == 0) {
            setSlot(*filePath, slot);
            return TS_OK;
        }
    }
    // Handing out a used slot would overwrite another label's file.
    return TS_E_CATEGORY_FULL;
}

uint32_t recordLabel(const call::Connection &device, uint32_t categoryBit, const KSV_ObjectPath *filePath,
                     const uint8_t *label, uint32_t labelLength) {
    if (const uint32_t status = ensureLabelDirectory(device); status != 0) return status;
    if (label == nullptr) return TS_E_INVALID_PARAM;
    if (!isStorableLength(labelLength)) return TS_E_BAD_LENGTH;
    const int category = categoryIndexOf(categoryBit);
    if (category < 0 || filePath == nullptr) return TS_E_INVALID_PARAM;
    const uint32_t slot = filePath->idBytes[3] & 0x0Fu;
    // A path that findImportSlot did not make could carry slot 10 to 15,
    // whose offsets lie in the next region.
    if (slot >= kSlotCount) return TS_E_INVALID_PARAM;

    // Label first: until its length byte is written, the slot still reads as
    // it did before.
    if (const uint32_t status = writeDirectory(device, fieldOffset(category, slot), label, labelLength); status != 0)
        return status;
    const auto length = static_cast<uint8_t>(labelLength);
    return writeDirectory(device, lengthOffset(category, slot), &length, 1);
}

uint32_t countLabels(const call::Connection &device, uint32_t categoryBit, uint32_t *count) {
    if (const uint32_t status = ensureLabelDirectory(device); status != 0) return status;
    const int category = categoryIndexOf(categoryBit);
    if (count == nullptr || category < 0) return TS_E_INVALID_PARAM;
    Lengths lengths{};
    if (const uint32_t status = readLengths(device, category, lengths); status != 0) return status;
    uint32_t used = 0;
    for (const uint8_t length : lengths) used += length != 0 ? 1 : 0;
    *count = used;
    return TS_OK;
}

uint32_t readNthLabel(const call::Connection &device, uint32_t categoryBit, uint32_t index, uint8_t *label,
                      uint32_t *labelLength) {
    if (const uint32_t status = ensureLabelDirectory(device); status != 0) return status;
    const int category = categoryIndexOf(categoryBit);
    if (label == nullptr || labelLength == nullptr || category < 0) return TS_E_INVALID_PARAM;
    Lengths lengths{};
    if (const uint32_t status = readLengths(device, category, lengths); status != 0) return status;
    uint32_t number = 0;
    for (uint32_t slot = 0; slot < kSlotCount; ++slot) {
        if (lengths[slot] == 0) continue;
        if (number++ != index) continue;
        std::array<uint8_t, kLabelFieldSize> field{};
        if (const uint32_t status = readDirectory(device, fieldOffset(category, slot), field.data(), kLabelFieldSize);
            status != 0)
            return status;
        // A length byte over 63 (a directory not written by this library)
        // cannot be more than the field holds.
        const uint32_t length = lengths[slot] < kLabelFieldSize ? lengths[slot] : kLabelFieldSize;
        std::memcpy(label, field.data(), length);
        *labelLength = length;
        return TS_OK;
    }
    return TS_OK;
}

uint32_t findLabel(const call::Connection &device, uint32_t categoryBit, const uint8_t *label, uint32_t labelLength,
                   KSV_ObjectPath *filePath) {
    if (const uint32_t status = ensureLabelDirectory(device); status != 0) return status;
    Located located;
    if (const uint32_t status = locateLabel(device, categoryBit, filePath, label, labelLength, located); status != 0)
        return status;
    setSlot(*filePath, static_cast<uint32_t>(located.slot));
    return TS_OK;
}

uint32_t removeLabel(const call::Connection &device, uint32_t categoryBit, const uint8_t *label,
                     uint32_t labelLength, KSV_ObjectPath *filePath) {
    if (const uint32_t status = ensureLabelDirectory(device); status != 0) return status;
    Located located;
    if (const uint32_t status = locateLabel(device, categoryBit, filePath, label, labelLength, located); status != 0)
        return status;
    // Only the length byte: the label's bytes stay in the field, unreachable.
    located.lengths[located.slot] = 0;
    return writeDirectory(device, regionOffset(located.category), located.lengths.data(), kSlotCount);
}

platform::MachineLock &fileStoreLock() {
    // Never destroyed: a thread may still hold it while the process exits.
    static platform::NoDestructor<platform::MachineLock> lock("filestore");
    return lock.get();
}

}  // namespace kestrune::filestore
