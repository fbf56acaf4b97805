// No private number of a key is left in the process's memory once the key
// is no longer in use: after a logout, no 16 bytes in a row of d, p or q
// (in either byte order) may be found in any writable mapping.
#include "token_crypto.h"
#include "token_fixture.h"

#include <openssl/crypto.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

namespace softtoken_test {
namespace {

// A 1024-bit key made for this test only. Constant data lives in a
// read-only mapping, which the scan does not read: only copies count.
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
// Big-endian, like the other arrays of this key. The test copies it to offset 264 of the private
// form and also gives it to the search.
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
// p and q are each half as long as the modulus. Their first bytes show the byte order: 0xfe times
// 0xf1 is 0xef1e, and the modulus begins with 0xef.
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
// d modulo p - 1, with d modulo q - 1 in the next array. The import form carries both, but the
// search below covers just d, p and q.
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

// A number of n bytes has n - 15 windows in each byte order: 113 for the 128 bytes of d, 49 for
// the 64 bytes of p or q. A fragment shorter than this is not reported.
constexpr size_t kWindow = 16;

// The windows to look for, each stored complemented so that the set itself
// holds no copy of what it looks for.
struct Windows {
    std::unordered_set<std::string> complemented;
    // The index is the first byte times 256 plus the second, so q, which begins 0xf1 0xb7, sets
    // bit 0xf1b7. A clear bit proves that no window starts with that pair; a set bit still needs
    // the lookup in the set.
    std::bitset<65536> firstTwo;  // the plain window's first two bytes: a quick filter

    // Registers each window of the number as given and as reversed, which is how a little-endian
    // machine lays out a big number. A number shorter than kWindow adds nothing.
    void add(const uint8_t *number, size_t size) {
        std::vector<uint8_t> reversed(number, number + size);
        std::reverse(reversed.begin(), reversed.end());
        for (const uint8_t *bytes : {number, static_cast<const uint8_t *>(reversed.data())}) {
            for (size_t offset = 0; offset + kWindow <= size; ++offset) {
                std::string window(kWindow, '\0');
                // The complement is computed as an int, and the cast keeps its low eight bits:
                // 0xfe is stored as 0x01. findWindow() must transform its candidates in the same
                // way, or no lookup would match.
                for (size_t i = 0; i < kWindow; ++i) window[i] = static_cast<char>(~bytes[offset + i]);
                firstTwo.set(static_cast<size_t>(bytes[offset]) << 8 | bytes[offset + 1]);
                complemented.insert(window);
            }
        }
        // The reversed copy is itself a plain private number on the heap. Freed without a wipe, it
        // could be found by the scan and blamed on the library.
        OPENSSL_cleanse(reversed.data(), reversed.size());
    }
};

// A half-open address range, start included and end not, with the text that followed the inode in
// the maps line.
struct Mapping {
    uintptr_t start = 0;
    uintptr_t end = 0;
    std::string name;
};

// Takes a snapshot of the process's mappings. The vector is complete before the scan starts, so a
// region mapped later is not part of that scan.
std::vector<Mapping> writableMappings() {
    std::vector<Mapping> out;
    std::ifstream maps("/proc/self/maps");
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
        // The rest of the line is taken whole because a path may contain blanks. The blanks in
        // front of the name stay in it, and findWindow() relies on them in its message.
        std::getline(fields, name);
        if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
        // These pages are supplied by the kernel and hold no data of the process. The first
        // pattern has no closing bracket, so it also matches longer names that begin the same way.
        if (name.find("[vvar") != std::string::npos || name.find("[vsyscall]") != std::string::npos) continue;
        Mapping mapping;
        // Both ends are hexadecimal without a prefix, as in 7f00-8f00, so base 16 has to be given.
        mapping.start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
        mapping.end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
        mapping.name = name;
        // A sanitizer's shadow memory spans terabytes and holds no data.
        if (mapping.end - mapping.start > (uint64_t{1} << 32)) continue;
        out.push_back(mapping);
    }
    return out;
}

// Where a window was found, or an empty text.
std::string findWindow(const Windows &windows) {
    constexpr size_t kChunk = size_t{1} << 20;
    // The scratch buffer is a mapping of its own, skipped by the scan.
    void *raw = mmap(nullptr, kChunk + kWindow, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Failures are reported as text, too. A caller that expects an empty result then fails,
    // instead of passing because nothing was scanned.
    if (raw == MAP_FAILED) return "no scratch memory";
    auto *scratch = static_cast<uint8_t *>(raw);
    const auto scratchStart = reinterpret_cast<uintptr_t>(raw);
    // Reading through this file instead of through pointers turns an inaccessible page into a
    // failed or short read, where a direct access would crash the test.
    const int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    std::string found = mem < 0 ? "cannot read /proc/self/mem" : "";
    // Holds the complement of the bytes under test, since a plain candidate would be one more copy
    // of a window in writable memory.
    std::string candidate(kWindow, '\0');
    for (const Mapping &mapping : writableMappings()) {
        if (mem < 0 || !found.empty()) break;
        if (mapping.start == scratchStart) continue;
        for (uintptr_t at = mapping.start; at < mapping.end && found.empty(); at += kChunk) {
            // Each chunk overlaps the next by a window, so none is missed.
            const size_t want = std::min<uintptr_t>(kChunk + kWindow - 1, mapping.end - at);
            // A full read is 1048591 bytes, one less than the scratch buffer. The last start
            // tested is then offset 1048575, the chunk's final byte, and the next chunk begins at
            // 1048576, so no start is tested twice.
            const ssize_t got = pread(mem, scratch, want, static_cast<off_t>(at));
            // The comparison is signed because pread() answers -1 on failure, which as a size_t
            // would look like a huge read. The loop goes on with the next chunk, so one unreadable
            // part does not end the scan of a mapping.
            if (got < static_cast<ssize_t>(kWindow)) continue;
            for (size_t i = 0; i + kWindow <= static_cast<size_t>(got); ++i) {
                // Two table bits decide for nearly all offsets, which keeps the string building
                // and hashing below off the common path.
                if (!windows.firstTwo.test(static_cast<size_t>(scratch[i]) << 8 | scratch[i + 1])) continue;
                for (size_t k = 0; k < kWindow; ++k) candidate[k] = static_cast<char>(~scratch[i + k]);
                if (windows.complemented.count(candidate) != 0) {
                    char where[64];
                    const uintptr_t address = at + i;
                    std::snprintf(where, sizeof where, "0x%llx", static_cast<unsigned long long>(address));
                    // No blank follows "in" because the mapping's name still starts with its own.
                    found = std::string(where) + " in" + mapping.name;
                    // Leaves the innermost loop only; the two outer loops stop because found is no
                    // longer empty.
                    break;
                }
            }
        }
    }
    // The buffer still holds a plain copy of the last chunk read, which may include key bytes, so
    // it is wiped before it is given back.
    OPENSSL_cleanse(scratch, kChunk + kWindow);
    if (mem >= 0) close(mem);
    munmap(raw, kChunk + kWindow);
    return found;
}

// Adds nothing to TokenTest; it gives these tests a suite name of their own.
class KeyMemoryTest : public TokenTest {};

// The order carries the proof: show that the scan can find a copy, show that memory starts without
// one, then import, use and log out, and scan again.
TEST_F(KeyMemoryTest, NoPrivateNumberOfAnImportedKeyStaysInMemoryAfterLogout) {
    Windows windows;
    windows.add(kExponentD, sizeof kExponentD);
    windows.add(kPrimeP, sizeof kPrimeP);
    windows.add(kPrimeQ, sizeof kPrimeQ);
    // The scan finds a copy on the heap, and nothing once it is wiped.
    {
        auto copy = std::make_unique<std::array<uint8_t, 64>>();
        // One window exactly, bytes 20 to 35 of q, placed at the odd offset 7, so the scan has to
        // find a copy that is neither aligned nor at the start of the number.
        std::memcpy(copy->data() + 7, kPrimeQ + 20, kWindow);
        // An error text from findWindow() would satisfy this line as well, but the check for an
        // empty text after the block would then fail.
        EXPECT_NE(findWindow(windows), "");
        OPENSSL_cleanse(copy->data(), copy->size());
        copy.reset();
    }
    // This has to be an ASSERT: were a copy present before the import, the final scan would say
    // nothing about the library.
    ASSERT_EQ(findWindow(windows), "");

    format();
    ASSERT_EQ(login(KSV_PIN_USER, kPin), KSV_OK);
    uint32_t number = 0;
    ASSERT_EQ(createContainer("memory", number), KSV_OK);
    KSV_ObjectPath privatePath{};
    KSV_ObjectPath publicPath{};
    ASSERT_EQ(KSV_GetConObjPath(handle_, &app_, number, KSV_KIND_EXCHANGE_PRIVATE, &privatePath), KSV_OK);
    ASSERT_EQ(KSV_GetConObjPath(handle_, &app_, number, KSV_KIND_EXCHANGE_PUBLIC, &publicPath), KSV_OK);
    {
        // The import forms as the library writes them, wiped after use.
        std::vector<uint8_t> devicePublic(KSV_RSA_PUBLIC_KEY_SIZE, 0);
        devicePublic[1] = 0x04;  // 1024, little-endian
        // Unlike the little-endian bit count before it, the exponent is big-endian in bytes 4 to
        // 7: 00 01 00 01.
        devicePublic[5] = 0x01;
        devicePublic[7] = 0x01;  // 65537
        std::memcpy(devicePublic.data() + 8, kModulus, sizeof kModulus);
        ASSERT_EQ(KSV_WritePub(handle_, &publicPath, devicePublic.data()), KSV_OK);
        std::vector<uint8_t> devicePrivate(KSV_RSA_PRIVATE_KEY_SIZE, 0);
        devicePrivate[1] = 0x04;
        // Each value starts a field twice as wide as a 1024-bit key needs: d has 256 bytes from
        // 264, and p has 128 from 520. The unused ends stay zero, as do bytes 4 to 263, because
        // this form has no modulus.
        std::memcpy(devicePrivate.data() + 264, kExponentD, sizeof kExponentD);
        std::memcpy(devicePrivate.data() + 520, kPrimeP, sizeof kPrimeP);
        std::memcpy(devicePrivate.data() + 648, kPrimeQ, sizeof kPrimeQ);
        std::memcpy(devicePrivate.data() + 776, kExponentDP, sizeof kExponentDP);
        std::memcpy(devicePrivate.data() + 904, kExponentDQ, sizeof kExponentDQ);
        std::memcpy(devicePrivate.data() + 1032, kCoefficient, sizeof kCoefficient);
        // The status is kept and checked after the wipe. A failing ASSERT returns at once and
        // would leave the plain form in memory.
        const uint32_t status = KSV_WritePri(handle_, &privatePath, devicePrivate.data());
        OPENSSL_cleanse(devicePrivate.data(), devicePrivate.size());
        ASSERT_EQ(status, KSV_OK);
    }
    // Use it: sign, and decrypt what its public half encrypted. A restart
    // makes the next login unseal the key from the store.
    const Bytes digest = bytesOf("0123456789abcdefghij0123456789abcde");
    // Round 0 uses the key as imported in this session, round 1 the key as loaded after the
    // restart, so both ways into memory are covered before the logout.
    for (int round = 0; round < 2; ++round) {
        uint8_t signature[128];
        uint32_t len = sizeof signature;
        ASSERT_EQ(KSV_PriEnc(handle_, &privatePath, nullptr, 0, digest.data(), static_cast<uint32_t>(digest.size()),
                             signature, &len),
                  KSV_OK);
        uint8_t cipher[128];
        // The length is the capacity going in and the size coming out, so it is set again before
        // each call. After the decryption it is 35.
        len = sizeof cipher;
        ASSERT_EQ(KSV_PubEnc(handle_, &publicPath, nullptr, 0, digest.data(), static_cast<uint32_t>(digest.size()),
                             cipher, &len),
                  KSV_OK);
        uint8_t plain[128];
        len = sizeof plain;
        ASSERT_EQ(KSV_PriDec(handle_, &privatePath, nullptr, 0, cipher, sizeof cipher, plain, &len), KSV_OK);
        ASSERT_EQ(Bytes(plain, plain + len), digest);
        OPENSSL_cleanse(plain, sizeof plain);
        // Restarting after the first round only leaves the second one logged in, so that the
        // logout below ends a session that has used the key.
        if (round == 0) {
            restart();
            ASSERT_EQ(login(KSV_PIN_USER, kPin), KSV_OK);
        }
    }
    ASSERT_EQ(KSV_Logout(handle_, &app_, KSV_PIN_USER), KSV_OK);

    // The library is still initialized here, so it is the logout alone that must have removed the
    // key. On failure the text gives the address and the mapping.
    EXPECT_EQ(findWindow(windows), "");
}

// Calls the key functions directly, with no token, store or login. The numbers are not known in
// advance, so the windows are taken from the exported form.
TEST(KeyMemoryUnitTest, NoPrivateNumberOfAGeneratedKeyStaysInMemoryOnceItIsFreed) {
    // A key made as KSV_GenKeyPair makes it, turned into the device form
    // that gets sealed, and both dropped.
    Windows windows;
    {
        ksvsoft::PkeyHandle key;
        ASSERT_EQ(ksvsoft::generateRsaKey(1024, key), KSV_OK);
        ksvsoft::SecretBytes form;
        ASSERT_EQ(ksvsoft::devicePrivateFromKey(key.get(), form), KSV_OK);
        // Checked before the reads below, which reach up to byte 711 of the form.
        ASSERT_EQ(form.size(), size_t{KSV_RSA_PRIVATE_KEY_SIZE});
        windows.add(form.data() + 264, 128);  // d
        windows.add(form.data() + 520, 64);   // p
        windows.add(form.data() + 648, 64);   // q
        // The form is right: it makes a key that signs as the original.
        ksvsoft::PkeyHandle again;
        ASSERT_EQ(ksvsoft::privateKeyFromDevice(form.data(), again), KSV_OK);
        // EVP_PKEY_eq() compares the public parts. The second key also holds the private numbers,
        // and it is freed with the others at the end of this block, before the scan.
        EXPECT_EQ(EVP_PKEY_eq(key.get(), again.get()), 1);
    }
    EXPECT_EQ(findWindow(windows), "");
}

}  // namespace
}  // namespace softtoken_test
