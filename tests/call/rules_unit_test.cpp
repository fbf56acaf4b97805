/*
 * Checks, without a device, which statuses count as a PIN refusal and how writeOutput treats a
 * query, a small buffer and a large one.
 */
#include "call/call.h"

#include <gtest/gtest.h>

namespace {

namespace call = kestrune::call;

// The low 16 bits must be 0x63C0 to 0x63CF, and the last digit is carried over: 0x123463C0 becomes
// 0xE00109C0, while 0xE01063D3 is no PIN status.
TEST(PinStatus, OnlyTheLow16BitsDecide) {
    struct Case {
        uint32_t device;
        bool isPin;
        uint32_t mapped;
    } cases[] = {
        {0xE01063C3u, true, 0xE00109C3u}, {0x000063C3u, true, 0xE00109C3u}, {0xFFFF63CFu, true, 0xE00109CFu},
        {0x123463C0u, true, 0xE00109C0u}, {0xE01063D3u, false, 0},          {0xE0106983u, false, 0},
        {0u, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        EXPECT_EQ(call::isPinStatus(c.device), c.isPin);
        if (c.isPin) {
            EXPECT_EQ(call::pinIncorrect(c.device), c.mapped);
        }
    }
}

TEST(BufferRules, WriteOutputQueriesChecksCapacityAndCopies) {
    const uint8_t source[4] = {1, 2, 3, 4};
    uint8_t target[5] = {9, 9, 9, 9, 9};

    DataBlob query{0, nullptr};
    EXPECT_EQ(call::writeOutput(query, source, 4), TS_OK);
    EXPECT_EQ(query.length, 4u);

    DataBlob small{3, target};
    // On refusal the length stays 3; the needed size is reported only to a query with a null
    // pointer.
    EXPECT_EQ(call::writeOutput(small, source, 4), TS_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(small.length, 3u);
    EXPECT_EQ(target[0], 9) << "nothing may be written into a small buffer";

    DataBlob large{5, target};
    EXPECT_EQ(call::writeOutput(large, source, 4), TS_OK);
    EXPECT_EQ(large.length, 4u);
    EXPECT_EQ(target[3], 4);
    EXPECT_EQ(target[4], 9);

    uint32_t length = 3;
    EXPECT_EQ(call::writeOutput(target, length, source, 4), TS_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 3u);
}

}  // namespace
