// The label directory: one 2560-byte data object on the token that records,
// for each of four categories, which of its ten slots hold a label and which
// label each holds. A file's own data object lies at a path that follows from
// its category and slot alone, so the directory holds labels only.
//
// Directory layout: four regions of 640 bytes, one per category, in category
// order. A region starts with ten length bytes (slot 0 to 9; 0 = free), then
// ten label fields of 63 bytes. Only the first `length` bytes of a field are
// the label; the bytes behind them are left as they were.
//
// Every operation here works on the connection of the export that calls it
// and never connects by itself. Callers hold the file store's lock (see
// fileStoreLock) around the whole sequence of operations of one export: the
// region an export read stays what the token holds until it is done.
#pragma once

#include <ksv_api.h>

#include "call/call.h"
#include "platform/machine_lock.h"

#include <array>
#include <cstdint>

namespace kestrune::filestore {

inline constexpr uint32_t kDirectorySize = 2560;
inline constexpr uint32_t kRegionSize = 640;
inline constexpr uint32_t kSlotCount = 10;
inline constexpr uint32_t kLabelFieldOffset = 10;  // in a region, behind the length bytes
inline constexpr uint32_t kLabelFieldSize = 63;
inline constexpr uint32_t kMaxLabelLength = 63;
inline constexpr uint32_t kCategoryCount = 4;

// KSV_WriteData's last two arguments for the directory and for a file, and
// KSV_DelData's last argument for a file: values the device library reads.
inline constexpr uint32_t kDirectoryWriteFlags = 0;
inline constexpr uint32_t kDirectoryWriteAccess = 1;
inline constexpr uint32_t kFileWriteFlags = 1;
inline constexpr uint32_t kFileWriteAccess = 1;
inline constexpr uint32_t kFileDeleteFlags = 0;

// 00 03 15 40, twelve zero bytes, level 4.
[[nodiscard]] KSV_ObjectPath labelDirectoryPath();

// The category bit (1, 2, 4, 8) of a caller's category 0 to 3; 0 for any
// other category.
[[nodiscard]] uint32_t categoryBitOf(uint32_t category);

// The file path of slot `slot` of the category with `categoryBit`:
// 00 03 15 (16 * category + slot), twelve zero bytes, level 4.
[[nodiscard]] KSV_ObjectPath filePathOf(uint32_t categoryBit, uint32_t slot);

// Creates the directory (2560 zero bytes) if the token has none. Returns 0,
// or the status of the failed probe or creation unchanged.
[[nodiscard]] uint32_t ensureLabelDirectory(const call::Connection &device);

// No label of these lengths can be in the directory: a length byte of 0 marks
// a free slot, and a field holds at most 63 bytes.
[[nodiscard]] bool isStorableLength(uint32_t labelLength);

// One category's 640-byte region of the directory, read from the token in
// one device call and then worked on in memory: each export reads it once,
// under the file store's lock, and writes back only the bytes it changes.
class CategoryRegion {
public:
    // Reads the region of the category with `categoryBit` in one
    // KSV_ReadDataEx. A directory that the token does not have is created
    // (ensureLabelDirectory) and its region read then. Returns 0, or
    // TS_E_INVALID_PARAM (category bit not 1, 2, 4 or 8), TS_E_DEVICE_FAILED
    // (a read that answered fewer bytes than the region), or the status of a
    // failed read, probe or creation unchanged.
    [[nodiscard]] uint32_t load(const call::Connection &device, uint32_t categoryBit);

    [[nodiscard]] uint32_t labelCount() const;

    // The slot that holds `label`, or -1. Each slot whose length byte equals
    // the label's length is compared against its own field.
    [[nodiscard]] int slotOf(const uint8_t *label, uint32_t labelLength) const;

    // The slot for a file about to be imported under `label`: the slot of the
    // equal label if the category has one, else the lowest free slot; -1 when
    // ten other labels fill the category.
    [[nodiscard]] int importSlot(const uint8_t *label, uint32_t labelLength) const;

    // The bytes of label number `index` (counted from 0 in slot order) and
    // their count, at most 63 even where a length byte (not written by this
    // library) says more; nullptr if the category holds `index` labels or
    // fewer.
    [[nodiscard]] const uint8_t *nthLabel(uint32_t index, uint32_t &labelLength) const;

    // The file path of `slot` in this category.
    [[nodiscard]] KSV_ObjectPath filePath(uint32_t slot) const;

    // Records `label` (1 to 63 bytes) in `slot`: first the label's bytes that
    // differ from its field, then the length byte if it differs, each in one
    // KSV_WriteDataEx, so that until the length byte is written the slot still
    // reads as it did. Bytes of an earlier, longer label behind the new length
    // stay in the field. Returns 0, TS_E_INVALID_PARAM (no label, or a slot
    // over 9), TS_E_BAD_LENGTH (a label empty or over 63 bytes), or the
    // failed write's status; a failed label write leaves the length byte
    // alone.
    [[nodiscard]] uint32_t recordLabel(const call::Connection &device, uint32_t slot, const uint8_t *label,
                                       uint32_t labelLength);

    // Frees `slot` by writing its length byte 0; the label's bytes stay in
    // the field, unreachable. Returns 0, TS_E_INVALID_PARAM (a slot over 9)
    // or the write's status.
    [[nodiscard]] uint32_t removeLabel(const call::Connection &device, uint32_t slot);

private:
    [[nodiscard]] uint32_t offsetOnToken(uint32_t regionOffset) const;
    // Writes `size` bytes at `regionOffset` of the region on the token, and
    // into the region as read once the token took them.
    [[nodiscard]] uint32_t write(const call::Connection &device, uint32_t regionOffset, const uint8_t *bytes,
                                 uint32_t size);

    int category_ = -1;
    std::array<uint8_t, kRegionSize> bytes_{};
};

// How long an export waits for the file store's lock.
inline constexpr uint32_t kFileStoreLockWaitMs = 30000;

// The lock around every export's sequence of directory and file operations,
// shared by every process of the user (on Windows, of the machine). Two
// accounts that use one token are not kept apart by it.
[[nodiscard]] platform::MachineLock &fileStoreLock();

}  // namespace kestrune::filestore
