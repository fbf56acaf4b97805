#include "exports/exports.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

namespace {

namespace exports = kestrune::exports;

TEST(Guard, NoExceptionCrossesTheBoundary) {
    EXPECT_EQ(exports::guarded([]() -> uint32_t { throw std::bad_alloc(); }), TS_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(exports::guarded([]() -> uint32_t { throw std::runtime_error("x"); }), TS_E_DEVICE_FAILED);
    EXPECT_EQ(exports::guarded([]() -> uint32_t { return 7; }), 7u);
}

}  // namespace
