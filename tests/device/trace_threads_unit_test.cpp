// The trace under several threads at once: every call gives one whole line.
#include "device/trace.h"

#include "fake_device.h"
#include "temp_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::device {
namespace {

using testing::makePath;

// Eight threads make 250 calls each through one tracing table, and the finished file is then read
// back line by line. Each thread puts its index into both the handle and the container name, so a
// line mixed from two calls fails the pattern or shows two different indexes.
std::vector<std::string> linesOf(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(TraceThreads, LinesOfConcurrentCallsNeitherMixNorGoMissing) {
    const std::string file = testing::useFreshStore() + "/trace-threads";
    // The table below the trace answers KSV_E_NOT_LOADED, so no device library is needed and the
    // expected result is fixed.
    const DeviceTable *tracing = trace::start(unloadedTable(), file);
    ASSERT_NE(tracing, nullptr);
    constexpr int kThreads = 8;
    constexpr int kCalls = 250;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value, since the loop changes t while earlier threads still
        // run.
        threads.emplace_back([tracing, t] {
            const std::string label = "container-" + std::to_string(t);
            const KSV_ObjectPath app = makePath({0x00, 0x03}, 2);
            uint32_t number = 0;
            for (int i = 0; i < kCalls; ++i) {
                (void)tracing->getConNum(static_cast<uint32_t>(t), &app,
                                         reinterpret_cast<const uint8_t *>(label.data()),
                                         static_cast<uint32_t>(label.size()), &number);
            }
        });
    }
    // All calls must have ended before the trace is stopped and its file read.
    for (std::thread &thread : threads) thread.join();
    trace::stop();

    const std::vector<std::string> lines = linesOf(file);
    EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kCalls));
    // The handle and the container index are matched as single digits, which limits kThreads to
    // ten.
    const std::regex whole("^\\S+Z P:[0-9]+ T:[0-9]+ - \\| KSV_GetConNum\\(handle=([0-9]), "
                           "app=00030000000000000000000000000000:2, name=\"container-([0-9])\"\\) \\| "
                           "KSV_E_NOT_LOADED \\(0xE0100001\\) \\| [0-9]+ us$");
    int perThread[kThreads] = {};
    for (const std::string &line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, whole)) << line;
        EXPECT_EQ(match[1], match[2]) << line;
        ++perThread[std::stoi(match[1])];
    }
    // The total of 2000 could hide one thread's lost line behind another's duplicate; counting by
    // thread does not.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(perThread[t], kCalls) << "thread " << t;
}

}  // namespace
}  // namespace kestrune::device
