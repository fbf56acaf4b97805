// The labelled file store: four categories of ten labelled files on the
// token. Each function is the body of the export of the same name.
#pragma once

#include <kestrune.h>

#include <cstdint>

namespace kestrune::filestore {

[[nodiscard]] uint32_t importFile(const char *label, uint32_t category, const uint8_t *data, uint32_t dataLength);
[[nodiscard]] uint32_t exportFile(const char *label, uint32_t category, uint8_t *buffer, uint32_t *length);
[[nodiscard]] uint32_t deleteFile(const char *label, uint32_t category);
[[nodiscard]] uint32_t readLabelList(uint32_t category, uint8_t *buffer, uint32_t *count);

}  // namespace kestrune::filestore
