#include "filestore/internal.h"
#include "platform/no_destructor.h"

#include <cstring>

namespace kestrune::filestore {
namespace {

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

// Offset of slot `slot`'s label field inside a region.
uint32_t fieldOffset(uint32_t slot) { return kLabelFieldOffset + kLabelFieldSize * slot; }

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

// Reads the `size` directory bytes at `offset`; `length` receives how many
// the device says it read.
call::DeviceStatus readDirectory(const call::Connection &device, uint32_t offset, uint8_t *buffer, uint32_t size,
                                 uint32_t &length) {
    const KSV_ObjectPath path = labelDirectoryPath();
    length = size;
    return device.readDataEx(&path, offset, buffer, &length);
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
    const call::DeviceStatus probe = device.readData(&path, nullptr, &size);
    if (!probe.fileNotFound()) return probe.passOn();
    const std::array<uint8_t, kDirectorySize> empty{};
    return device.writeData(&path, empty.data(), kDirectorySize, kDirectoryWriteFlags, kDirectoryWriteAccess)
        .passOn();
}

bool isStorableLength(uint32_t labelLength) { return labelLength >= 1 && labelLength <= kMaxLabelLength; }

uint32_t CategoryRegion::load(const call::Connection &device, uint32_t categoryBit) {
    category_ = categoryIndexOf(categoryBit);
    bytes_.fill(0);
    if (category_ < 0) return TS_E_INVALID_PARAM;
    const uint32_t offset = regionOffset(category_);
    uint32_t length = 0;
    call::DeviceStatus read = readDirectory(device, offset, bytes_.data(), kRegionSize, length);
    if (read.fileNotFound()) {
        // Only a token without a directory costs more than the one read: the
        // probe and the creation, then the read of what was created.
        if (const uint32_t created = ensureLabelDirectory(device); created != 0) return created;
        read = readDirectory(device, offset, bytes_.data(), kRegionSize, length);
    }
    if (read.failed()) return read.passOn();
    // A read that succeeds with fewer bytes is a device failure: every one
    // of them is relied on.
    return length == kRegionSize ? TS_OK : TS_E_DEVICE_FAILED;
}

uint32_t CategoryRegion::labelCount() const {
    uint32_t used = 0;
    for (uint32_t slot = 0; slot < kSlotCount; ++slot) used += bytes_[slot] != 0 ? 1 : 0;
    return used;
}

int CategoryRegion::slotOf(const uint8_t *label, uint32_t labelLength) const {
    if (!isStorableLength(labelLength)) return -1;
    for (uint32_t slot = 0; slot < kSlotCount; ++slot) {
        if (bytes_[slot] != labelLength) continue;
        if (std::memcmp(bytes_.data() + fieldOffset(slot), label, labelLength) == 0) return static_cast<int>(slot);
    }
    return -1;
}

int CategoryRegion::importSlot(const uint8_t *label, uint32_t labelLength) const {
    if (const int equal = slotOf(label, labelLength); equal >= 0) return equal;
    for (uint32_t slot = 0; slot < kSlotCount; ++slot) {
        if (bytes_[slot] == 0) return static_cast<int>(slot);
    }
    return -1;
}

const uint8_t *CategoryRegion::nthLabel(uint32_t index, uint32_t &labelLength) const {
    uint32_t number = 0;
    for (uint32_t slot = 0; slot < kSlotCount; ++slot) {
        if (bytes_[slot] == 0) continue;
        if (number++ != index) continue;
        // A length byte over 63 (a directory not written by this library)
        // cannot be more than the field holds.
        labelLength = bytes_[slot] < kLabelFieldSize ? bytes_[slot] : kLabelFieldSize;
        return bytes_.data() + fieldOffset(slot);
    }
    return nullptr;
}

KSV_ObjectPath CategoryRegion::filePath(uint32_t slot) const {
    KSV_ObjectPath path = pathPrefix(category_);
    setSlot(path, slot);
    return path;
}

uint32_t CategoryRegion::offsetOnToken(uint32_t offset) const { return regionOffset(category_) + offset; }

uint32_t CategoryRegion::write(const call::Connection &device, uint32_t offset, const uint8_t *bytes,
                               uint32_t size) {
    const KSV_ObjectPath path = labelDirectoryPath();
    const call::DeviceStatus written = device.writeDataEx(&path, offsetOnToken(offset), bytes, size);
    if (written.ok()) std::memcpy(bytes_.data() + offset, bytes, size);
    return written.passOn();
}

uint32_t CategoryRegion::recordLabel(const call::Connection &device, uint32_t slot, const uint8_t *label,
                                     uint32_t labelLength) {
    if (slot >= kSlotCount || label == nullptr) return TS_E_INVALID_PARAM;
    if (!isStorableLength(labelLength)) return TS_E_BAD_LENGTH;
    // The label first, and of it the span from its first to its last byte
    // that the field does not hold yet: a label imported again, or into a
    // field that already holds it, writes nothing there.
    const uint8_t *field = bytes_.data() + fieldOffset(slot);
    uint32_t first = 0;
    while (first < labelLength && field[first] == label[first]) ++first;
    if (first < labelLength) {
        uint32_t last = labelLength;
        while (field[last - 1] == label[last - 1]) --last;
        if (const uint32_t status = write(device, fieldOffset(slot) + first, label + first, last - first);
            status != 0)
            return status;
    }
    // Until its length byte is written, the slot still reads as it did.
    if (bytes_[slot] == labelLength) return TS_OK;
    const auto length = static_cast<uint8_t>(labelLength);
    return write(device, slot, &length, 1);
}

uint32_t CategoryRegion::removeLabel(const call::Connection &device, uint32_t slot) {
    if (slot >= kSlotCount) return TS_E_INVALID_PARAM;
    const uint8_t free = 0;
    return write(device, slot, &free, 1);
}

platform::MachineLock &fileStoreLock() {
    // Never destroyed: a thread may still hold it while the process exits.
    static platform::NoDestructor<platform::MachineLock> lock("filestore");
    return lock.get();
}

}  // namespace kestrune::filestore
