// Shared by the file store's tests on the software token: a freshly formatted
// token with the user logged in, and small helpers around the four exports.
#pragma once

#include <kestrune.h>

#include "common/default_pin.h"
#include "common/home.h"
#include "soft_token_complete.h"
#include "temp_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace kestrune::testing {

// The user PIN of a freshly formatted token (empty if the setting is
// malformed, when the format has failed already).
inline std::string defaultPin() {
    return std::string(common::defaultPinUnder(common::setting(common::kDefaultPinSetting)).value_or(""));
}

inline uint32_t importText(const std::string &label, uint32_t category, const std::string &content) {
    return TSCA_ImportFile(label.c_str(), category, reinterpret_cast<const uint8_t *>(content.data()),
                           static_cast<uint32_t>(content.size()));
}

// The file of `label`, read with the documented two calls; `status` gets the
// first failure.
inline std::string exportText(const std::string &label, uint32_t category, uint32_t &status) {
    uint32_t length = 0;
    status = TSCA_ExportFile(label.c_str(), category, nullptr, &length);
    if (status != 0) return {};
    std::string content(length, '\0');
    status = TSCA_ExportFile(label.c_str(), category, reinterpret_cast<uint8_t *>(content.data()), &length);
    content.resize(length);
    return content;
}

// The labels of a category in list order, read with the documented two
// calls. A list that outgrew the counted buffer in between (labels added by
// another thread or process) is read again with the count it reported.
inline std::vector<std::string> listLabels(uint32_t category, uint32_t &status) {
    uint32_t count = 0;
    status = TSCA_ReadLabelList(category, nullptr, &count);
    std::vector<char> buffer;
    for (int attempt = 0; status == 0 && attempt < 20; ++attempt) {
        buffer.assign(size_t{count} * KESTRUNE_LABEL_LIST_BYTES_PER_LABEL + 1, '\0');
        status = TSCA_ReadLabelList(category, reinterpret_cast<uint8_t *>(buffer.data()), &count);
        if (status != TS_E_BUFFER_TOO_SMALL) break;
        status = 0;
    }
    if (status != 0) return {};
    // Labels are never empty: the first empty one is the zeros behind the list.
    std::vector<std::string> labels;
    for (size_t at = 0; at < buffer.size() && buffer[at] != '\0';) {
        labels.emplace_back(buffer.data() + at);
        at += labels.back().size() + 1;
    }
    return labels;
}

// A formatted token with the user PIN logged in, before every test.
class SoftTokenFileStore : public ::testing::Test {
protected:
    static void SetUpTestSuite() { useFreshStore(); }

    void SetUp() override {
        ASSERT_TRUE(softTokenIsComplete());
        ASSERT_EQ(TSCA_Format(1, 1), TS_OK);
        ASSERT_EQ(TSCA_Login(KESTRUNE_PIN_USER, defaultPin().c_str()), TS_OK);
    }

    std::vector<std::string> labels(uint32_t category) {
        uint32_t status = 0;
        std::vector<std::string> found = listLabels(category, status);
        EXPECT_EQ(status, TS_OK);
        return found;
    }
    std::string content(const std::string &label, uint32_t category) {
        uint32_t status = 0;
        std::string found = exportText(label, category, status);
        EXPECT_EQ(status, TS_OK) << label;
        return found;
    }
};

}  // namespace kestrune::testing
