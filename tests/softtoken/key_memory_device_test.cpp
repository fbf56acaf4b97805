// No private number of a key is left in the process's memory once the key
// is no longer in use: after a logout, no 16 bytes in a row of d, p or q
// (in either byte order) may be found in any writable mapping.
//
// The token works in a forked child that stops between steps; this process
// scans the child's memory at each stop. The windows, the scanner and the
// plain numbers fed to the child stay here, so the scan judges only what
// the token left: the child receives its key through a pipe, which the
// kernel copies, and never forms a plain copy of its own. (Even a plain
// number merely passing through a register of the child could be spilled
// to its stack later, by the loader's lazy binding, say, which saves every
// vector register.)
#include "token_crypto.h"
#include "devframe/rsa_record.h"
#include "token_fixture.h"

#include <openssl/crypto.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

namespace softtoken_test {
namespace {

// A 1024-bit key made for this test only. Constant data lives in a
// read-only mapping, which the scan does not read: only copies count. This
// process copies them only after the child is forked.
const uint8_t kModulus[128] = {
    0xef, 0xe8, 0x76, 0x1e, 0x95, 0x34, 0x3c, 0x5f, 0x8b, 0x18, 0x5b, 0x5f, 0x6b, 0x16, 0xbf, 0x38,
    0x27, 0x9a, 0x8e, 0x7d, 0xa8, 0xf1, 0x3d, 0x9b, 0xda, 0xb2, 0x5d, 0x16, 0xd2, 0xd7, 0x4d, 0xda,
    0xc4, 0x0c, 0x92, 0x26, 0x3b, 0x87, 0x03, 0x2c, 0x9d, 0x1c, 0xe7, 0xd7, 0x11, 0xe0, 0xb6, 0x2f,
    0xe6, 0x11, 0x22, 0xc7, 0x6d, 0xa0, 0xd6, 0x90, 0x1d, 0xd5, 0x55, 0x61, 0x22, 0x6b, 0xda, 0xac,
    0x20, 0xf9, 0x4e, 0xd8, 0x3f, 0x58, 0x70, 0x65, 0x76, 0x7f, 0x2f, 0x97, 0xe3, 0x81, 0x3b, 0xf3,
    0xae, 0x40, 0x24, 0x14, 0x8b, 0x4c, 0xbe, 0xf2, 0x2c, 0xe3, 0xd0, 0x89, 0x5d, 0x4d, 0xd0, 0x82,
    0x28, 0x98, 0x06, 0xfc, 0x61, 0x68, 0x44, 0x08, 0x4c, 0x6d, 0xed, 0x59, 0x50, 0x44, 0xcc, 0x3b,
    0x87, 0x03, 0x13, 0xdb, 0xb1, 0xe9, 0x52, 0x5d, 0xb9, 0x69, 0x24, 0x5b, 0x11, 0xac, 0x3c, 0x99,
};
const uint8_t kExponentD[128] = {
    0xca, 0xe8, 0xec, 0x6e, 0xb5, 0x77, 0x76, 0xd0, 0xc0, 0x8e, 0x9b, 0x49, 0xbb, 0x03, 0x84, 0x3b,
    0xf4, 0x93, 0x2e, 0x8d, 0x6d, 0xc4, 0x8c, 0x7d, 0x33, 0x9d, 0xc4, 0x4a, 0x37, 0x8d, 0xce, 0xd5,
    0x87, 0x17, 0xb2, 0xcd, 0x0f, 0x70, 0x03, 0xe9, 0x4a, 0x01, 0x56, 0xbd, 0x7a, 0xeb, 0x7a, 0x6c,
    0x4c, 0xc4, 0x95, 0x8b, 0xe3, 0x57, 0x33, 0xe2, 0xb4, 0xb8, 0xe8, 0xfb, 0xbc, 0xe7, 0x48, 0x0c,
    0xc6, 0x86, 0x3d, 0xff, 0x5d, 0x1c, 0x18, 0xc2, 0xa2, 0xfb, 0x76, 0x02, 0x87, 0xa8, 0x8e, 0x45,
    0xa7, 0x10, 0x45, 0xfc, 0x59, 0xa0, 0xe8, 0xf5, 0x95, 0x4a, 0x4d, 0x36, 0xde, 0xad, 0x3a, 0x53,
    0x1d, 0xe7, 0x40, 0x50, 0xe4, 0x37, 0x11, 0x92, 0xc6, 0x10, 0xc3, 0xbe, 0x35, 0x49, 0x49, 0xe8,
    0xa8, 0x7b, 0xc5, 0x12, 0x17, 0xd2, 0xd8, 0x41, 0x88, 0xa0, 0xf5, 0x3b, 0xf6, 0xbd, 0x83, 0x01,
};
const uint8_t kPrimeP[64] = {
    0xfe, 0x16, 0x1f, 0x78, 0x91, 0x23, 0x68, 0xd2, 0xf3, 0xe4, 0x22, 0x8b, 0x2a, 0xe9, 0x00, 0x77,
    0x1c, 0x34, 0x87, 0x1e, 0xad, 0xf1, 0x7c, 0xfe, 0x0e, 0xd4, 0xc9, 0xec, 0x3d, 0x84, 0x82, 0xac,
    0x8e, 0x59, 0xc5, 0xcd, 0x02, 0x3f, 0x84, 0x91, 0x09, 0x45, 0x38, 0xfb, 0x2c, 0xd0, 0x6b, 0x45,
    0x88, 0x06, 0xb0, 0x07, 0xb0, 0x00, 0x8f, 0x48, 0x03, 0x2f, 0x6a, 0x16, 0xbe, 0xa9, 0xac, 0x11,
};
const uint8_t kPrimeQ[64] = {
    0xf1, 0xb7, 0x00, 0xae, 0xe4, 0x0d, 0x27, 0x93, 0x1e, 0xf9, 0xed, 0x75, 0xa9, 0xa9, 0xb0, 0xbd,
    0x10, 0xbf, 0x77, 0xfd, 0xd6, 0x7f, 0x34, 0x70, 0x10, 0xde, 0x74, 0xbd, 0x57, 0xc7, 0xa3, 0x03,
    0xe7, 0xea, 0x13, 0xf5, 0xec, 0xd5, 0xa5, 0x0c, 0x93, 0xfe, 0x37, 0x3f, 0xf0, 0x3a, 0xae, 0x01,
    0x85, 0x97, 0xc8, 0xb2, 0x0a, 0x11, 0xfe, 0xbe, 0x79, 0x84, 0xbb, 0x4e, 0x70, 0x52, 0x30, 0x09,
};
const uint8_t kExponentDP[64] = {
    0x6e, 0xe2, 0xc6, 0xbf, 0x3e, 0x4f, 0xfe, 0xba, 0x39, 0x77, 0xf1, 0x5f, 0x5c, 0xcd, 0xac, 0xc7,
    0x4e, 0x86, 0xda, 0x05, 0x18, 0x92, 0x50, 0x23, 0x2b, 0xe3, 0xcf, 0x6f, 0x8a, 0xf5, 0x5e, 0x75,
    0xe1, 0xf5, 0xe9, 0xad, 0xeb, 0x72, 0x3e, 0xef, 0x70, 0xe5, 0x45, 0xd5, 0xd0, 0x1b, 0xf1, 0x04,
    0xba, 0x35, 0x78, 0xf3, 0x11, 0xeb, 0x5c, 0x9c, 0x67, 0xcf, 0x74, 0x74, 0x12, 0xa7, 0x47, 0x91,
};
const uint8_t kExponentDQ[64] = {
    0x77, 0x62, 0x4c, 0xbb, 0x14, 0xb6, 0x0e, 0x92, 0xd2, 0x9c, 0xdc, 0x94, 0xdd, 0xdc, 0x8b, 0x07,
    0x86, 0xab, 0x1a, 0xe7, 0xcb, 0xb6, 0x7e, 0x3e, 0xcf, 0x86, 0x20, 0x20, 0x98, 0xa7, 0x68, 0xb3,
    0x78, 0x2b, 0x1b, 0xfa, 0xbe, 0x23, 0xf3, 0x66, 0x17, 0xfe, 0x5a, 0x69, 0x81, 0x0c, 0x6a, 0x7f,
    0x23, 0xed, 0x88, 0xd9, 0xae, 0xb1, 0x9e, 0xa1, 0x93, 0x41, 0x64, 0x85, 0xe4, 0x62, 0x23, 0x89,
};
const uint8_t kCoefficient[64] = {
    0x38, 0xca, 0xee, 0x7d, 0xce, 0x58, 0x82, 0x2f, 0x40, 0xef, 0xcd, 0x0c, 0x99, 0x4b, 0x1d, 0x7c,
    0xba, 0xd1, 0x57, 0x09, 0x64, 0x94, 0x06, 0xf3, 0x68, 0x20, 0x73, 0xcc, 0xfc, 0xc8, 0xac, 0xc9,
    0xba, 0x52, 0xe1, 0x35, 0xd7, 0xe9, 0x30, 0x91, 0x04, 0xa1, 0x15, 0x77, 0x13, 0xcd, 0x43, 0x28,
    0x1c, 0xe9, 0x90, 0x64, 0x65, 0x26, 0x17, 0x3a, 0x83, 0x9d, 0x9c, 0x60, 0x77, 0x31, 0x12, 0xc2,
};

constexpr size_t kWindow = 16;
// A guard against a child that hangs, generous for a loaded machine.
constexpr int kStepDeadlineMs = 120000;

// The windows to look for: every 16 bytes in a row of each number, in both
// byte orders.
struct Windows {
    std::unordered_set<std::string> all;
    std::bitset<65536> firstTwo;  // each window's first two bytes: a quick filter

    void add(const uint8_t *number, size_t size) {
        std::string reversed(reinterpret_cast<const char *>(number), size);
        std::reverse(reversed.begin(), reversed.end());
        for (const char *bytes : {reinterpret_cast<const char *>(number), static_cast<const char *>(reversed.data())}) {
            for (size_t offset = 0; offset + kWindow <= size; ++offset) {
                const auto first = static_cast<uint8_t>(bytes[offset]);
                const auto second = static_cast<uint8_t>(bytes[offset + 1]);
                firstTwo.set(static_cast<size_t>(first) << 8 | second);
                all.emplace(bytes + offset, kWindow);
            }
        }
    }
};

struct Mapping {
    uintptr_t start = 0;
    uintptr_t end = 0;
    std::string name;
};

std::vector<Mapping> writableMappings(pid_t pid) {
    std::vector<Mapping> out;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range;
        std::string perms;
        std::string offset;
        std::string device;
        std::string inode;
        std::string name;
        fields >> range >> perms >> offset >> device >> inode;
        std::getline(fields, name);
        if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
        if (name.find("[vvar") != std::string::npos || name.find("[vsyscall]") != std::string::npos) continue;
        Mapping mapping;
        mapping.start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
        mapping.end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
        mapping.name = name;
        // A sanitizer's shadow memory spans terabytes and holds no data.
        if (mapping.end - mapping.start > (uint64_t{1} << 32)) continue;
        out.push_back(mapping);
    }
    return out;
}

enum class Where { Everywhere, Stack };

// Where in the memory of process `pid` (in every writable mapping, or in the
// main thread's stack only) a window was found, or an empty text.
std::string findWindow(pid_t pid, const Windows &windows, Where where = Where::Everywhere) {
    constexpr size_t kChunk = size_t{1} << 20;
    const std::vector<Mapping> mappings = writableMappings(pid);
    if (mappings.empty()) return "cannot read /proc/" + std::to_string(pid) + "/maps";
    const int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0) return "cannot read /proc/" + std::to_string(pid) + "/mem";
    std::vector<uint8_t> scratch(kChunk + kWindow);
    std::string found;
    for (const Mapping &mapping : mappings) {
        if (where == Where::Stack && mapping.name.find("[stack]") == std::string::npos) continue;
        for (uintptr_t at = mapping.start; at < mapping.end && found.empty(); at += kChunk) {
            // Each chunk overlaps the next by a window, so none is missed.
            const size_t want = std::min<uintptr_t>(kChunk + kWindow - 1, mapping.end - at);
            const ssize_t got = pread(mem, scratch.data(), want, static_cast<off_t>(at));
            if (got < static_cast<ssize_t>(kWindow)) continue;
            for (size_t i = 0; i + kWindow <= static_cast<size_t>(got); ++i) {
                if (!windows.firstTwo.test(static_cast<size_t>(scratch[i]) << 8 | scratch[i + 1])) continue;
                if (windows.all.count(std::string(reinterpret_cast<const char *>(&scratch[i]), kWindow)) != 0) {
                    char where[64];
                    const uintptr_t address = at + i;
                    std::snprintf(where, sizeof where, "0x%llx", static_cast<unsigned long long>(address));
                    found = std::string(where) + " in" + mapping.name;
                    break;
                }
            }
        }
        if (!found.empty()) break;
    }
    close(mem);
    return found;
}

// Waits until `fd` can be read, up to the deadline.
bool readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, kStepDeadlineMs) == 1;
}

// Reads exactly `size` bytes; false at the end of the pipe or the deadline.
bool readAll(int fd, void *data, size_t size) {
    auto *bytes = static_cast<uint8_t *>(data);
    while (size > 0) {
        if (!readable(fd)) return false;
        const ssize_t got = read(fd, bytes, size);
        if (got <= 0) return false;
        bytes += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

bool writeAll(int fd, const void *data, size_t size) {
    const auto *bytes = static_cast<const uint8_t *>(data);
    while (size > 0) {
        const ssize_t put = write(fd, bytes, size);
        if (put <= 0) return false;
        bytes += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

// The child's side: what it receives, and its stops.
class Channel {
public:
    Channel(int in, int out) : in_(in), out_(out) {}
    // Bytes the test sends, read straight into `data` by the kernel.
    bool receive(uint8_t *data, size_t size) { return readAll(in_, data, size); }
    // Hands bytes to the test, written from `data` by the kernel.
    bool hand(const uint8_t *data, size_t size) { return writeAll(out_, data, size); }
    // Tells the test the step's outcome ("ok" or what failed) and waits
    // until it has scanned.
    bool stop(const std::string &outcome) {
        const uint8_t size = static_cast<uint8_t>(std::min<size_t>(outcome.size(), 255));
        uint8_t go = 0;
        return writeAll(out_, &size, 1) && writeAll(out_, outcome.data(), size) && readAll(in_, &go, 1);
    }

private:
    int in_;
    int out_;
};

// A forked child running `body`, which ends it. The child inherits this
// process's token connection.
class ScannedChild {
public:
    explicit ScannedChild(const std::function<void(Channel &)> &body) {
        int toChild[2];
        int fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0) return;
        if (pipe2(fromChild, O_CLOEXEC) != 0) {
            close(toChild[0]);
            close(toChild[1]);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(toChild[1]);
            close(fromChild[0]);
            Channel channel(toChild[0], fromChild[1]);
            body(channel);
            _exit(0);
        }
        close(toChild[0]);
        close(fromChild[1]);
        toChild_ = toChild[1];
        fromChild_ = fromChild[0];
    }
    ScannedChild(const ScannedChild &) = delete;
    ScannedChild &operator=(const ScannedChild &) = delete;
    ~ScannedChild() {
        if (toChild_ >= 0) close(toChild_);
        if (fromChild_ >= 0) close(fromChild_);
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    [[nodiscard]] pid_t pid() const { return pid_; }
    bool send(const uint8_t *data, size_t size) { return toChild_ >= 0 && writeAll(toChild_, data, size); }
    bool receive(uint8_t *data, size_t size) { return fromChild_ >= 0 && readAll(fromChild_, data, size); }
    // The outcome the child reported at its next stop, or why there was none.
    std::string awaitStop() {
        uint8_t size = 0;
        std::string outcome(255, '\0');
        if (fromChild_ < 0 || !readAll(fromChild_, &size, 1) || !readAll(fromChild_, outcome.data(), size))
            return "the child did not stop";
        outcome.resize(size);
        return outcome;
    }
    bool resume() {
        const uint8_t go = 1;
        return send(&go, 1);
    }
    // True once the child has ended by itself, with status 0.
    bool endedCleanly() {
        if (pid_ <= 0 || !readable(fromChild_)) return false;  // its end closes the pipe
        int wstatus = 0;
        reaped_ = waitpid(pid_, &wstatus, 0) == pid_;
        return reaped_ && WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
    }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    bool reaped_ = false;
};

std::string statusOutcome(const char *step, uint32_t status) {
    return status == KSV_OK ? "ok" : std::string(step) + " answered " + hex(status);
}

class KeyMemoryTest : public TokenTest {
protected:
    // The child's work from the import to the logout, as the library would
    // use the key, with a stop after each private-key operation: the outcome
    // of the first step that failed, or "logged out".
    std::string importUseAndLogOut(Channel &channel) {
        format();
        if (HasFailure()) return "format failed";
        if (const uint32_t status = login(KSV_PIN_USER, kPin); status != KSV_OK) return statusOutcome("login", status);
        uint32_t number = 0;
        if (const uint32_t status = createContainer("memory", number); status != KSV_OK)
            return statusOutcome("KSV_CreateCon", status);
        KSV_ObjectPath privatePath{};
        KSV_ObjectPath publicPath{};
        if (KSV_GetConObjPath(handle_, &app_, number, KSV_KIND_EXCHANGE_PRIVATE, &privatePath) != KSV_OK ||
            KSV_GetConObjPath(handle_, &app_, number, KSV_KIND_EXCHANGE_PUBLIC, &publicPath) != KSV_OK)
            return "KSV_GetConObjPath failed";
        std::vector<uint8_t> devicePublic(KSV_RSA_PUBLIC_KEY_SIZE);
        if (!channel.receive(devicePublic.data(), devicePublic.size())) return "no public form";
        if (const uint32_t status = KSV_WritePub(handle_, &publicPath, devicePublic.data()); status != KSV_OK)
            return statusOutcome("KSV_WritePub", status);
        std::vector<uint8_t> devicePrivate(KSV_RSA_PRIVATE_KEY_SIZE);
        if (!channel.receive(devicePrivate.data(), devicePrivate.size())) return "no private form";
        const uint32_t imported = KSV_WritePri(handle_, &privatePath, devicePrivate.data());
        OPENSSL_cleanse(devicePrivate.data(), devicePrivate.size());
        if (imported != KSV_OK) return statusOutcome("KSV_WritePri", imported);
        if (!channel.stop("imported")) return "";
        // Sign, and decrypt what the public half encrypted. A restart makes
        // the next login unseal the key from the store.
        const Bytes digest = bytesOf("0123456789abcdefghij0123456789abcde");
        for (int round = 0; round < 2; ++round) {
            uint8_t signature[128];
            uint32_t len = sizeof signature;
            if (const uint32_t status = KSV_PriEnc(handle_, &privatePath, nullptr, 0, digest.data(),
                                                   static_cast<uint32_t>(digest.size()), signature, &len);
                status != KSV_OK)
                return statusOutcome("KSV_PriEnc", status);
            if (!channel.stop("signed")) return "";
            uint8_t cipher[128];
            len = sizeof cipher;
            if (const uint32_t status = KSV_PubEnc(handle_, &publicPath, nullptr, 0, digest.data(),
                                                   static_cast<uint32_t>(digest.size()), cipher, &len);
                status != KSV_OK)
                return statusOutcome("KSV_PubEnc", status);
            uint8_t plain[128];
            len = sizeof plain;
            if (const uint32_t status =
                    KSV_PriDec(handle_, &privatePath, nullptr, 0, cipher, sizeof cipher, plain, &len);
                status != KSV_OK)
                return statusOutcome("KSV_PriDec", status);
            if (Bytes(plain, plain + len) != digest) return "KSV_PriDec gave another message";
            if (!channel.stop("decrypted")) return "";
            if (round == 0) {
                restart();
                if (HasFailure()) return "restart failed";
                if (const uint32_t status = login(KSV_PIN_USER, kPin); status != KSV_OK)
                    return statusOutcome("login after the restart", status);
                if (!channel.stop("unsealed")) return "";
            }
        }
        const uint32_t status = KSV_Logout(handle_, &app_, KSV_PIN_USER);
        return status == KSV_OK ? "logged out" : statusOutcome("KSV_Logout", status);
    }
};

TEST_F(KeyMemoryTest, NoPrivateNumberOfAnImportedKeyStaysInMemoryAfterLogout) {
    ScannedChild child([this](Channel &channel) {
        // A plain window on the heap, which the scan must find, and which
        // is gone once wiped: the child's ground before the token has a key.
        auto copy = std::make_unique<std::array<uint8_t, 64>>();
        if (!channel.receive(copy->data() + 7, kWindow) || !channel.stop("ok")) return;
        OPENSSL_cleanse(copy->data(), copy->size());
        copy.reset();
        if (!channel.stop("ok")) return;
        channel.stop(importUseAndLogOut(channel));
    });
    ASSERT_GT(child.pid(), 0);

    Windows windows;
    windows.add(kExponentD, sizeof kExponentD);
    windows.add(kPrimeP, sizeof kPrimeP);
    windows.add(kPrimeQ, sizeof kPrimeQ);

    ASSERT_TRUE(child.send(kPrimeQ + 20, kWindow));
    ASSERT_EQ(child.awaitStop(), "ok");
    EXPECT_NE(findWindow(child.pid(), windows), "");
    ASSERT_TRUE(child.resume());
    ASSERT_EQ(child.awaitStop(), "ok");
    ASSERT_EQ(findWindow(child.pid(), windows), "");

    // The import forms as the library writes them.
    std::vector<uint8_t> devicePublic(KSV_RSA_PUBLIC_KEY_SIZE, 0);
    devicePublic[1] = 0x04;  // 1024, little-endian
    devicePublic[5] = 0x01;
    devicePublic[7] = 0x01;  // 65537
    std::memcpy(devicePublic.data() + 8, kModulus, sizeof kModulus);
    std::vector<uint8_t> devicePrivate(KSV_RSA_PRIVATE_KEY_SIZE, 0);
    devicePrivate[1] = 0x04;
    std::memcpy(devicePrivate.data() + 264, kExponentD, sizeof kExponentD);
    std::memcpy(devicePrivate.data() + 520, kPrimeP, sizeof kPrimeP);
    std::memcpy(devicePrivate.data() + 648, kPrimeQ, sizeof kPrimeQ);
    std::memcpy(devicePrivate.data() + 776, kExponentDP, sizeof kExponentDP);
    std::memcpy(devicePrivate.data() + 904, kExponentDQ, sizeof kExponentDQ);
    std::memcpy(devicePrivate.data() + 1032, kCoefficient, sizeof kCoefficient);
    ASSERT_TRUE(child.resume());
    ASSERT_TRUE(child.send(devicePublic.data(), devicePublic.size()));
    ASSERT_TRUE(child.send(devicePrivate.data(), devicePrivate.size()));
    OPENSSL_cleanse(devicePrivate.data(), devicePrivate.size());
    // While the key is in use the heap holds it, but no operation leaves a
    // number on the stack (where nothing would ever wipe it).
    for (const char *step : {"imported", "signed", "decrypted", "unsealed", "signed", "decrypted"}) {
        ASSERT_EQ(child.awaitStop(), step);
        EXPECT_EQ(findWindow(child.pid(), windows, Where::Stack), "") << "once " << step;
        ASSERT_TRUE(child.resume());
    }
    ASSERT_EQ(child.awaitStop(), "logged out");
    EXPECT_EQ(findWindow(child.pid(), windows), "");
    ASSERT_TRUE(child.resume());
    EXPECT_TRUE(child.endedCleanly());
}

TEST(KeyMemoryUnitTest, NoPrivateNumberOfAGeneratedKeyStaysInMemoryOnceItIsFreed) {
    // A key made as KSV_GenKeyPair makes it, turned into the device form
    // that gets sealed, and both dropped. The child hands over d, p and q
    // straight from the form (the kernel copies them).
    constexpr size_t kNumbersSize = 128 + 64 + 64;
    ScannedChild child([&](Channel &channel) {
        std::string outcome = "ok";
        {
            ksvsoft::PkeyHandle key;
            ksvsoft::SecretBytes form;
            ksvsoft::PkeyHandle again;
            if (ksvsoft::generateRsaKey(1024, key) != KSV_OK) {
                outcome = "generateRsaKey failed";
            } else if (kestrune::devframe::encodeRsaPrivateRecord(key.get(), form) != KSV_OK ||
                       form.size() != size_t{KSV_RSA_PRIVATE_KEY_SIZE}) {
                outcome = "encodeRsaPrivateRecord failed";
            } else if (ksvsoft::privateKeyFromDevice(form.data(), again) != KSV_OK ||
                       EVP_PKEY_eq(key.get(), again.get()) != 1) {
                // The form is right: it makes the key it was made from.
                outcome = "the form does not make the same key";
            }
            if (outcome == "ok") {
                if (!channel.hand(form.data() + 264, 128) || !channel.hand(form.data() + 520, 64) ||
                    !channel.hand(form.data() + 648, 64))
                    return;
            } else {
                const std::vector<uint8_t> none(kNumbersSize);
                if (!channel.hand(none.data(), none.size())) return;
            }
        }
        channel.stop(outcome);
    });
    ASSERT_GT(child.pid(), 0);

    std::vector<uint8_t> numbers(kNumbersSize);
    const bool handed = child.receive(numbers.data(), numbers.size());
    ASSERT_EQ(child.awaitStop(), "ok");
    ASSERT_TRUE(handed);
    Windows windows;
    windows.add(numbers.data(), 128);       // d
    windows.add(numbers.data() + 128, 64);  // p
    windows.add(numbers.data() + 192, 64);  // q
    EXPECT_EQ(findWindow(child.pid(), windows), "");
    ASSERT_TRUE(child.resume());
    EXPECT_TRUE(child.endedCleanly());
}

}  // namespace
}  // namespace softtoken_test
