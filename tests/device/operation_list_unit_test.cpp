// The operations' list against what is made from it and what is kept beside
// it: each slot of the FakeDevice's table and of the trace's stacked table
// reaches its own operation (a table filled by position would let two slots
// of one type trade places), and the Windows export file of the software
// token names every operation, required and optional, with its argument
// bytes and nothing else.
#include "device/trace.h"

#include "fake_device.h"
#include "temp_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kestrune::device {
namespace {

using testing::FakeDevice;

// Calls a slot with every argument zero or null: enough for a stand-in to
// say which operation it is, and safe, as no connection 0 exists.
template <typename Fn>
struct ZeroCall;

template <typename... Args>
struct ZeroCall<uint32_t(KSV_CALL *)(Args...)> {
    static uint32_t call(uint32_t(KSV_CALL *fn)(Args...)) { return fn(Args{}...); }
    // A 32-bit stdcall function's argument bytes: every argument is a u32
    // or a pointer.
    static constexpr size_t kArgumentBytes = 4 * sizeof...(Args);
};

struct Operation {
    std::string name;
    uint32_t (*callWithZeros)(const DeviceTable &);
    size_t argumentBytes;
};

#define KESTRUNE_OPERATION(name, slot, parameters)                                                            \
    Operation{"KSV_" #name, [](const DeviceTable &t) { return ZeroCall<KSV_##name##_fn>::call(t.slot); },    \
              ZeroCall<KSV_##name##_fn>::kArgumentBytes},
const std::vector<Operation> kOperations{KSV_OPERATIONS(KESTRUNE_OPERATION)};
#undef KESTRUNE_OPERATION

// The optional operations: each name with its argument bytes.
#define KESTRUNE_OPTIONAL(name, slot, parameters) {"KSV_" #name, ZeroCall<KSV_##name##_fn>::kArgumentBytes},
const std::vector<std::pair<std::string, size_t>> kOptionalOperations{KSV_OPTIONAL_OPERATIONS(KESTRUNE_OPTIONAL)};
#undef KESTRUNE_OPTIONAL

TEST(OperationList, HoldsEveryOperationOnce) {
    std::set<std::string> names;
    for (const Operation &op : kOperations) names.insert(op.name);
    EXPECT_EQ(kOperations.size(), size_t{KSV_OPERATION_COUNT});
    EXPECT_EQ(names.size(), kOperations.size());
}

TEST(OperationList, EachSlotOfTheFakeTableIsItsOwnOperation) {
    FakeDevice fake;
    for (const Operation &op : kOperations) {
        fake.clearLog();
        (void)op.callWithZeros(table());
        ASSERT_EQ(fake.calls.size(), 1u) << op.name;
        EXPECT_EQ(fake.calls[0].op, op.name);
    }
}

// The tracing slot of each operation names it in its line and forwards it to
// the same operation below.
TEST(OperationList, EachSlotOfTheTraceReachesItsOwnOperationAndNamesIt) {
    FakeDevice fake;
    const std::string file = testing::useFreshStore() + "/operations.trace";
    const DeviceTable *tracing = trace::start(table(), file);
    ASSERT_NE(tracing, nullptr);
    for (const Operation &op : kOperations) {
        fake.clearLog();
        (void)op.callWithZeros(*tracing);
        ASSERT_EQ(fake.calls.size(), 1u) << op.name;
        EXPECT_EQ(fake.calls[0].op, op.name);
    }
    trace::stop();

    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), kOperations.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_NE(lines[i].find(" | " + kOperations[i].name + "("), std::string::npos) << lines[i];
    }
}

// The export file is kept by hand (the C preprocessor cannot write it), so it
// is held against the list here: a missing, extra or renamed entry, or one
// whose argument bytes no longer match the operation's parameters.
TEST(OperationList, TheSoftTokensWindowsExportFileMatchesTheList) {
    const auto source = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
    const auto defFile = source / "softtoken" / "win32" / "ksv_api.def";
    std::ifstream in(defFile);
    ASSERT_TRUE(in) << "cannot read " << defFile;

    std::set<std::string> listed;
    bool inExports = false;
    const std::regex entry(R"(^\s+(\w+@\d+)\s*$)");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(";")) continue;
        if (line.starts_with("EXPORTS")) {
            inExports = true;
            continue;
        }
        if (!inExports || line.find_first_not_of(" \t\r") == std::string::npos) continue;
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, entry)) << "not an export entry: " << line;
        EXPECT_TRUE(listed.insert(match[1]).second) << "listed twice: " << match[1];
    }

    // The software token offers every optional operation as well.
    std::set<std::string> expected;
    for (const Operation &op : kOperations) expected.insert(op.name + "@" + std::to_string(op.argumentBytes));
    for (const auto &[name, bytes] : kOptionalOperations) expected.insert(name + "@" + std::to_string(bytes));
    EXPECT_EQ(listed, expected);
}

}  // namespace
}  // namespace kestrune::device
