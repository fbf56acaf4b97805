// The four file exports. Each holds the file store's lock for its whole
// sequence of directory and file operations, so that two imports into one
// category, from two threads or two processes, never choose the same free
// slot, and no call sees another's sequence half done.
#include "filestore/filestore.h"

#include "filestore/internal.h"

#include <array>
#include <cstring>

namespace kestrune::filestore {
namespace {

// Runs one export's device sequence with the file store's lock held.
template <typename Body>
uint32_t underFileStoreLock(Body &&body) {
    const platform::MachineLockHold hold(fileStoreLock(), kFileStoreLockWaitMs);
    if (!hold.held()) return TS_E_DEVICE_FAILED;
    return body();
}

const uint8_t *bytesOf(const char *label) { return reinterpret_cast<const uint8_t *>(label); }

// Reads the category's region and finds `label` there: 0 with *slot set, the
// failed read's status, or TS_E_LABEL_NOT_FOUND (also for a label no slot can
// hold, once the region has been read: a directory that cannot be read says
// so whatever the label).
uint32_t findFile(const call::Connection &device, uint32_t categoryBit, const char *label, CategoryRegion &region,
                  uint32_t &slot) {
    if (const uint32_t status = region.load(device, categoryBit); status != 0) return status;
    const int found = region.slotOf(bytesOf(label), call::textLength(label));
    if (found < 0) return TS_E_LABEL_NOT_FOUND;
    slot = static_cast<uint32_t>(found);
    return TS_OK;
}

}  // namespace

uint32_t importFile(const char *label, uint32_t category, const uint8_t *data, uint32_t dataLength) {
    const uint32_t categoryBit = categoryBitOf(category);
    if (label == nullptr || data == nullptr || categoryBit == 0) return TS_E_INVALID_PARAM;
    return call::withConnection([&](const call::Connection &device) {
        return underFileStoreLock([&] {
            const uint32_t labelLength = call::textLength(label);
            if (!isStorableLength(labelLength)) return TS_E_BAD_LENGTH;
            CategoryRegion region;
            if (const uint32_t status = region.load(device, categoryBit); status != 0) return status;
            const int slot = region.importSlot(bytesOf(label), labelLength);
            // Handing out a used slot would overwrite another label's file.
            if (slot < 0) return TS_E_CATEGORY_FULL;
            // The file before its label: a label is never recorded for a file
            // that was not written.
            const KSV_ObjectPath filePath = region.filePath(static_cast<uint32_t>(slot));
            if (device.writeData(&filePath, data, dataLength, kFileWriteFlags, kFileWriteAccess).failed())
                return TS_E_DEVICE_FAILED;
            return region.recordLabel(device, static_cast<uint32_t>(slot), bytesOf(label), labelLength);
        });
    });
}

uint32_t exportFile(const char *label, uint32_t category, uint8_t *buffer, uint32_t *length) {
    const uint32_t categoryBit = categoryBitOf(category);
    if (label == nullptr || length == nullptr || categoryBit == 0) return TS_E_INVALID_PARAM;
    return call::withConnection([&](const call::Connection &device) {
        return underFileStoreLock([&] {
            CategoryRegion region;
            uint32_t slot = 0;
            if (const uint32_t status = findFile(device, categoryBit, label, region, slot); status != 0) return status;
            const KSV_ObjectPath filePath = region.filePath(slot);
            // The size goes into a value of our own: *length is still the
            // caller's capacity.
            uint32_t size = 0;
            if (device.readData(&filePath, nullptr, &size).failed()) return TS_E_DEVICE_FAILED;
            switch (call::fitOutput(buffer, *length, size)) {
            case call::OutputFit::SizeQuery:
                *length = size;
                return TS_OK;
            case call::OutputFit::TooSmall:
                *length = size;
                return TS_E_BUFFER_TOO_SMALL;
            case call::OutputFit::Fits:
                break;
            }
            uint32_t read = size;
            if (device.readData(&filePath, buffer, &read).failed()) return TS_E_DEVICE_FAILED;
            // The size step's answer is the file's size; a read that answers
            // another count has not delivered that file.
            if (read != size) return TS_E_DEVICE_FAILED;
            *length = size;
            return TS_OK;
        });
    });
}

uint32_t deleteFile(const char *label, uint32_t category) {
    const uint32_t categoryBit = categoryBitOf(category);
    if (label == nullptr || categoryBit == 0) return TS_E_INVALID_PARAM;
    return call::withConnection([&](const call::Connection &device) {
        return underFileStoreLock([&] {
            CategoryRegion region;
            uint32_t slot = 0;
            if (const uint32_t status = findFile(device, categoryBit, label, region, slot); status != 0) return status;
            const KSV_ObjectPath filePath = region.filePath(slot);
            // The data object before its label: a failed delete keeps the label,
            // so the file can still be found and deleted again. An object that is
            // already gone is such a retry after a delete that ended between the
            // two steps (a process killed there): the label still has to go.
            const call::DeviceStatus deleted = device.delData(&filePath, kFileDeleteFlags);
            if (deleted.failed() && !deleted.fileNotFound()) return TS_E_DEVICE_FAILED;
            return region.removeLabel(device, slot);
        });
    });
}

uint32_t readLabelList(uint32_t category, uint8_t *buffer, uint32_t *count) {
    const uint32_t categoryBit = categoryBitOf(category);
    if (categoryBit == 0 || (buffer == nullptr && count == nullptr)) return TS_E_INVALID_PARAM;
    // A buffer's capacity is the count of its size query: without one, labels
    // added in between would be written past its end.
    if (buffer != nullptr && count == nullptr) return TS_E_INVALID_PARAM;
    return call::withConnection([&](const call::Connection &device) {
        return underFileStoreLock([&] {
            CategoryRegion region;
            if (const uint32_t status = region.load(device, categoryBit); status != 0) return status;
            const uint32_t labels = region.labelCount();
            if (buffer == nullptr) {
                *count = labels;
                return TS_OK;
            }

            // The whole list is built here first: it is written only if it fits.
            constexpr size_t kLongestList = size_t{kSlotCount} * (kMaxLabelLength + 1);
            std::array<uint8_t, kLongestList> list{};
            uint32_t used = 0;
            uint32_t labelLength = 0;
            for (uint32_t i = 0; const uint8_t *label = region.nthLabel(i, labelLength); ++i) {
                std::memcpy(list.data() + used, label, labelLength);
                list[used + labelLength] = 0;
                used += labelLength + 1;
            }

            // The caller's buffer holds 64 bytes for every label that its size
            // query counted, and that count is still in *count. Labels added by
            // someone else since then may not fit: then nothing is written, and
            // *count receives the new number for the next try.
            if (used > uint64_t{*count} * KESTRUNE_LABEL_LIST_BYTES_PER_LABEL) {
                *count = labels;
                return TS_E_BUFFER_TOO_SMALL;
            }
            std::memcpy(buffer, list.data(), used);
            return TS_OK;
        });
    });
}

}  // namespace kestrune::filestore
