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
// fileStoreLock) around the whole sequence of operations of one export.
#pragma once

#include <ksv_api.h>

#include "call/call.h"
#include "platform/machine_lock.h"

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

// Chooses the slot for a file about to be imported under `label` and sets
// `filePath` to that slot's file path: the slot of the equal label if the
// category has one, else the lowest free slot. Changes nothing on the token
// but a missing directory. Returns 0, TS_E_INVALID_PARAM, TS_E_BAD_LENGTH
// (label empty or over 63 bytes), TS_E_CATEGORY_FULL (ten other labels),
// TS_E_DEVICE_FAILED (a label field could not be read), or a device status.
[[nodiscard]] uint32_t findImportSlot(const call::Connection &device, uint32_t categoryBit, const uint8_t *label,
                                      uint32_t labelLength, KSV_ObjectPath *filePath);

// The five directory operations. Each runs ensureLabelDirectory first and
// answers its failure unchanged; then TS_E_INVALID_PARAM for a missing
// pointer or a category bit that is not 1, 2, 4 or 8.

// Writes `label` into the slot that `filePath` carries (low four bits of its
// fourth id byte), then its length byte. TS_E_BAD_LENGTH for a label that is
// empty or over 63 bytes.
[[nodiscard]] uint32_t recordLabel(const call::Connection &device, uint32_t categoryBit,
                                   const KSV_ObjectPath *filePath, const uint8_t *label, uint32_t labelLength);

// *count = the number of labels of the category.
[[nodiscard]] uint32_t countLabels(const call::Connection &device, uint32_t categoryBit, uint32_t *count);

// Copies label number `index` (counted from 0 in slot order) into `label`,
// which holds at least 63 bytes, and its length into *labelLength. Writes
// nothing if the category holds `index` labels or fewer.
[[nodiscard]] uint32_t readNthLabel(const call::Connection &device, uint32_t categoryBit, uint32_t index,
                                    uint8_t *label, uint32_t *labelLength);

// Sets *filePath to the file path of `label`, or answers TS_E_LABEL_NOT_FOUND.
[[nodiscard]] uint32_t findLabel(const call::Connection &device, uint32_t categoryBit, const uint8_t *label,
                                 uint32_t labelLength, KSV_ObjectPath *filePath);

// Frees the slot of `label` (its length byte only), or answers
// TS_E_LABEL_NOT_FOUND; *filePath receives the category's path prefix.
//
// findLabel and removeLabel read the category's length bytes first (a failed
// read is answered with its status), also for an empty label or one over 63
// bytes, which no slot can hold: those are then TS_E_LABEL_NOT_FOUND without
// reading any label field.
[[nodiscard]] uint32_t removeLabel(const call::Connection &device, uint32_t categoryBit, const uint8_t *label,
                                   uint32_t labelLength, KSV_ObjectPath *filePath);

// How long an export waits for the file store's lock.
inline constexpr uint32_t kFileStoreLockWaitMs = 30000;

// The lock around every export's sequence of directory and file operations,
// shared by every process of the user (on Windows, of the machine). Two
// accounts that use one token are not kept apart by it.
[[nodiscard]] platform::MachineLock &fileStoreLock();

}  // namespace kestrune::filestore
