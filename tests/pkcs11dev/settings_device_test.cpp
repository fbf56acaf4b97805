// The settings, the module's checks, the SO PIN file, and the one table of
// PKCS#11 return values.
#include "softhsm_fixture.h"

#include "linked_module.h"
#include "p11_device.h"

#include <openssl/evp.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

namespace p11test {
namespace {

// Counts occurrences, not lines: the search resumes one character after each hit, so two on one
// line count as two, and "aa" is found twice in "aaa".
size_t countLines(const std::string &text, const std::string &needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        token_ = makeToken();
        ASSERT_NE(token_, nullptr);
        folder_ = token_->folder();
    }
    // The library is finalised before the token goes, so nothing still has it open. The status is
    // ignored because connectStatus() has often finalised already.
    void TearDown() override {
        (void)KSV_Finalize();
        token_.reset();
    }
    // The status of a first connect under the settings as they are now.
    uint32_t connectStatus() {
        // Each call is a whole cycle of initialise, connect and finalise, so a test may change the
        // environment between calls and every connect is a first one. Only a successful connect
        // has a handle to give back.
        EXPECT_EQ(KSV_Initialize(0), KSV_OK);
        uint32_t handle = 0;
        const uint32_t status = KSV_Connect(KSV_CONNECT_FLAGS, &handle);
        if (status == KSV_OK) {
            EXPECT_EQ(KSV_Disconnect(handle, 0), KSV_OK);
        }
        EXPECT_EQ(KSV_Finalize(), KSV_OK);
        return status;
    }
    std::unique_ptr<SoftHsmToken> token_;
    std::string folder_;
};

// Asks the dynamic loader which file EVP_sha1 was loaded from. That gives the tests a genuine
// shared library that loads but has no C_GetFunctionList.
std::string libcryptoPath() {
    Dl_info info{};
    EXPECT_NE(dladdr(reinterpret_cast<void *>(&EVP_sha1), &info), 0);
    return info.dli_fname;
}

TEST_F(SettingsTest, OnlyAUsableModuleConnects) {
    const std::string writable = folder_ + "/writable.so";
    // A copy of the very module the last case accepts, so its mode 0666 is the only thing that can
    // get it refused.
    std::filesystem::copy_file(SOFTHSM_MODULE, writable);
    ::chmod(writable.c_str(), 0666);
    const std::string notAModule = libcryptoPath();
    struct Case {
        const char *what;
        // nullopt removes the variable altogether, which is not the same as setting it to an empty
        // text.
        std::optional<std::string> module;
        uint32_t expected;
    };
    const Case cases[] = {
        {"unset", std::nullopt, KSV_E_NO_MODULE},
        {"relative", std::string("libsofthsm2.so"), KSV_E_NO_MODULE},
        {"relative with a folder", std::string("softhsm/libsofthsm2.so"), KSV_E_NO_MODULE},
        {"missing", folder_ + "/none.so", KSV_E_NO_MODULE},
        {"writable by others", writable, KSV_E_NO_MODULE},
        {"a folder", folder_, KSV_E_NO_MODULE},
        {"no C_GetFunctionList", notAModule, KSV_E_NO_MODULE},
        {"SoftHSM2", std::string(SOFTHSM_MODULE), KSV_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.module)
            ::setenv("KSV_PKCS11_MODULE", c.module->c_str(), 1);
        else
            ::unsetenv("KSV_PKCS11_MODULE");
        EXPECT_EQ(connectStatus(), c.expected);
    }
}

// A folder of its own under folder_, with `mode` (and `owner`, as root).
std::string makeFolder(const std::string &parent, const std::string &name, unsigned mode, uid_t owner) {
    // The mode is set by chmod after the folder exists because creation is subject to the umask:
    // under 022, a folder meant to be 0777 would come out as 0755 and test nothing. A group of -1
    // leaves the group as it is.
    const std::string folder = parent + "/" + name;
    std::filesystem::create_directory(folder);
    EXPECT_EQ(::chmod(folder.c_str(), mode), 0);
    EXPECT_EQ(::chown(folder.c_str(), owner, static_cast<gid_t>(-1)), 0);
    return folder;
}

TEST_F(SettingsTest, AModuleIsLoadedOnlyThroughFoldersNoOtherAccountCanWrite) {
    const uid_t me = ::geteuid();
    const std::string good = makeFolder(folder_, "good", 0755, me);
    const std::string open = makeFolder(folder_, "open", 0777, me);
    const std::string group = makeFolder(folder_, "group", 0775, me);
    std::vector<std::pair<std::string, std::string>> refused;  // what, module path
    // One folder is writable by everybody (0777), the other by its group only (0775); either is
    // enough for a refusal. The copies themselves are good modules.
    for (const std::string &folder : {open, group}) {
        const std::string copy = folder + "/module.so";
        std::filesystem::copy_file(SOFTHSM_MODULE, copy);
        refused.emplace_back("a module in " + folder, copy);
    }
    // Only root's sticky folders are excepted (nobody else may use one to
    // hand out others' entries): as root, this one is root's.
    if (me != 0) {
        // The sticky bit keeps others from renaming or removing entries that are not theirs, but
        // here the folder belongs to an ordinary account, so it earns no exception.
        const std::string copy = makeFolder(folder_, "sticky", 01777, me) + "/module.so";
        std::filesystem::copy_file(SOFTHSM_MODULE, copy);
        refused.emplace_back("a module in a sticky folder of ours", copy);
    }
    if (me == 0) {
        // Giving a folder away takes root, so this case runs only then. With 0755 nobody but the
        // owner can write, which leaves the foreign owner as the one reason to refuse.
        const std::string foreign = makeFolder(folder_, "foreign", 0755, 65534);
        const std::string copy = foreign + "/module.so";
        std::filesystem::copy_file(SOFTHSM_MODULE, copy);
        refused.emplace_back("a module in another account's folder", copy);
    }
    // A link that another account could have planted, to a good module.
    const std::string planted = open + "/link.so";
    // The target is the module that loads elsewhere in these tests, so checking only the resolved
    // file would miss this case: the folder holding the link counts too.
    ASSERT_EQ(::symlink(SOFTHSM_MODULE, planted.c_str()), 0);
    refused.emplace_back("a link in a folder others can write", planted);
    // A good link to a module in a folder others can write.
    const std::string toOpen = good + "/to-open.so";
    // The reverse of the planted link: the link's own folder is good, and the refusal has to come
    // from following it to the copy made in the loop above.
    ASSERT_EQ(::symlink((open + "/module.so").c_str(), toOpen.c_str()), 0);
    refused.emplace_back("a link to a module in a folder others can write", toOpen);
    for (const auto &[what, module] : refused) {
        SCOPED_TRACE(what);
        ::setenv("KSV_PKCS11_MODULE", module.c_str(), 1);
        ksvp11::useLinkedModule(nullptr);
        testing::internal::CaptureStderr();
        EXPECT_EQ(connectStatus(), KSV_E_NO_MODULE);
        const std::string said = testing::internal::GetCapturedStderr();
        // The message must name the path as it was configured, which for the links is the link and
        // not its target.
        EXPECT_NE(said.find("libksv_pkcs11: cannot use the module " + module), std::string::npos) << said;
    }
    // A link in a good folder, to a module in good folders (as distributions
    // install SoftHSM2's), loads.
    const std::string link = good + "/softhsm.so";
    // Placed in the same folder as the refused to-open.so, so that refusal was due to the target
    // and not to this folder or to links as such.
    ASSERT_EQ(::symlink(SOFTHSM_MODULE, link.c_str()), 0);
    ::setenv("KSV_PKCS11_MODULE", link.c_str(), 1);
    ksvp11::useLinkedModule(nullptr);
    EXPECT_EQ(connectStatus(), KSV_OK);
}

// Between the module file's check and its load, another file takes its name.
std::string gSwappedIn;
// Set only when the hook ran and its rename succeeded. Without it the test below would also pass
// if no swap had taken place.
bool gSwapped = false;
// rename puts the other file under the module's name in one step and leaves the checked file's
// contents alone. Writing over the module instead would change the checked file itself. The hook
// is a plain function, so it takes its input from a global.
void swapModuleFile(const std::string &path) {
    gSwapped = ::rename(gSwappedIn.c_str(), path.c_str()) == 0;
}

TEST_F(SettingsTest, TheModuleLoadedIsTheFileChecked) {
    const std::string module = folder_ + "/module.so";
    std::filesystem::copy_file(SOFTHSM_MODULE, module);
    // A library without C_GetFunctionList: loaded, it would refuse the connect.
    gSwappedIn = folder_ + "/other.so";
    // In the same folder as the module, so the rename stays within one file system.
    std::filesystem::copy_file(libcryptoPath(), gSwappedIn);
    ::setenv("KSV_PKCS11_MODULE", module.c_str(), 1);
    ksvp11::setModuleCheckedHook(swapModuleFile);
    const uint32_t status = connectStatus();
    // Removed before the assertions, since a failing ASSERT_TRUE leaves the test at once and the
    // hook would stay in place for later tests.
    ksvp11::setModuleCheckedHook(nullptr);
    ASSERT_TRUE(gSwapped);
    // KSV_OK means the file that was checked got loaded, although its name led to the other
    // library by then.
    EXPECT_EQ(status, KSV_OK);
}

TEST_F(SettingsTest, AFailedConnectFailsEveryOperationAndSaysWhyOnce) {
    ::setenv("KSV_PKCS11_MODULE", "libsofthsm2.so", 1);
    // Both connects have to fall within one initialisation to show that the reason is printed
    // once, so connectStatus(), which finalises each time, does not fit here.
    ASSERT_EQ(KSV_Initialize(0), KSV_OK);
    testing::internal::CaptureStderr();
    uint32_t handle = 0;
    EXPECT_EQ(KSV_Connect(KSV_CONNECT_FLAGS, &handle), KSV_E_NO_MODULE);
    EXPECT_EQ(KSV_Connect(KSV_CONNECT_FLAGS, &handle), KSV_E_NO_MODULE);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(countLines(said, "libksv_pkcs11:"), 1u) << said;
    EXPECT_NE(said.find("absolute"), std::string::npos) << said;
    // No handle was issued: operations on any handle are refused.
    uint8_t buf[4];
    EXPECT_EQ(KSV_GenRandom(handle, buf, sizeof buf), KSV_E_BAD_HANDLE);
    // The null pointer is reported as such even though the module is unusable: the argument's
    // error comes before the module's.
    EXPECT_EQ(KSV_Connect(KSV_CONNECT_FLAGS, nullptr), KSV_E_BAD_ARGUMENT);
}

TEST_F(SettingsTest, TheTokenIsChosenByLabel) {
    ::setenv("KSV_PKCS11_TOKEN", "no-such-token", 1);
    // A label that matches nothing is an error; there is no falling back to the token that does
    // exist.
    EXPECT_EQ(connectStatus(), KSV_E_NO_TOKEN);
    // Without a label: the first initialised token, ours.
    ::unsetenv("KSV_PKCS11_TOKEN");
    EXPECT_EQ(connectStatus(), KSV_OK);
    // Before KSV_Initialize nothing connects.
    uint32_t handle = 0;
    // connectStatus() has just finalised the library, so it is uninitialised again here.
    EXPECT_EQ(KSV_Connect(KSV_CONNECT_FLAGS, &handle), KSV_E_NOT_INITIALIZED);
}

// SetUp replaces the base class's, so that the token gets another officer PIN, and repeats its
// connecting steps; TearDown is inherited.
class SoPinFileTest : public DeviceTest {
protected:
    void SetUp() override {
        // A token whose security officer PIN is not the text the library passes.
        token_ = makeToken("so-secret-1");
        ASSERT_NE(token_, nullptr);
        folder_ = token_->folder();
        ASSERT_EQ(KSV_Initialize(0), KSV_OK);
        ASSERT_EQ(KSV_Connect(KSV_CONNECT_FLAGS, &handle_), KSV_OK);
        app_ = applicationPath();
    }
    // The same call as format(), but it hands the status back, so that a test can expect a
    // refusal.
    uint32_t initDev() {
        return KSV_InitDev(handle_, bytes(kPin), length(kPin), 0, bytes(kPin), length(kPin), 6, bytes(kPin),
                           length(kPin), 6, 0);
    }
};

TEST_F(SoPinFileTest, TheFileAuthorisesTheFormat) {
    // Without the file the device key is presented, and refused.
    EXPECT_EQ(initDev(), KSV_E_PIN_INCORRECT | 2u);
    // Only the first line is the PIN; the second must not become part of it.
    const std::string file = writeFile(folder_, "so-pin", "so-secret-1\nsecond line\n", 0600);
    ::setenv("KSV_PKCS11_SO_PIN_FILE", file.c_str(), 1);
    ASSERT_EQ(initDev(), KSV_OK);
    KSV_ObjectPath app{};
    ASSERT_EQ(KSV_CreateApp(handle_, bytes("Tarnsley"), 8, bytes(kPin), length(kPin), &app, 0), KSV_OK);
    // Every PIN passed to the format was kPin, yet the officer's login takes the one from the
    // file: the format does not change the officer's PIN.
    EXPECT_EQ(loginAdmin("so-secret-1"), KSV_OK);
    EXPECT_EQ(loginUser(kPin), KSV_OK);
}

TEST_F(SoPinFileTest, AFileOthersCouldReadOrPlantIsRefused) {
    const std::string open = writeFile(folder_, "open", "so-secret-1\n", 0644);
    // The right PIN stands on the second line, so a reader that skipped blank lines would wrongly
    // accept this file.
    const std::string empty = writeFile(folder_, "empty", "\nso-secret-1\n", 0600);
    const std::string target = writeFile(folder_, "target", "so-secret-1\n", 0600);
    const std::string openFolder = folder_ + "/open-folder";
    std::filesystem::create_directory(openFolder);
    ASSERT_EQ(::chmod(openFolder.c_str(), 0777), 0);
    // The file's own mode is fine; only its folder is at fault.
    const std::string inOpenFolder = writeFile(openFolder, "so-pin", "so-secret-1\n", 0600);
    const std::string planted = openFolder + "/link";
    ASSERT_EQ(::symlink(target.c_str(), planted.c_str()), 0);
    const std::string toOpenFolder = folder_ + "/link-to-open-folder";
    ASSERT_EQ(::symlink(inOpenFolder.c_str(), toOpenFolder.c_str()), 0);
    for (const std::string &file :
         {open, empty, folder_ + "/missing", folder_, inOpenFolder, planted, toOpenFolder}) {
        SCOPED_TRACE(file);
        ::setenv("KSV_PKCS11_SO_PIN_FILE", file.c_str(), 1);
        // KSV_E_BAD_ARGUMENT, not KSV_E_PIN_INCORRECT: a file that is named but refused stops the
        // format, and the device key is not tried in its place.
        EXPECT_EQ(initDev(), KSV_E_BAD_ARGUMENT);
    }
    // The token was not touched. A link in folders of ours leads to the file.
    const std::string link = folder_ + "/link";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ::setenv("KSV_PKCS11_SO_PIN_FILE", link.c_str(), 1);
    EXPECT_EQ(initDev(), KSV_OK);
}

TEST(Library, ExportsEveryOperationOfTheList) {
    void *library = dlopen(KSV_PKCS11_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    size_t found = 0;
// Each entry of the list expands to one lookup and one increment. Only the name is used: an entry
// called Connect is looked up as "KSV_Connect".
#define KSV_CHECK_EXPORT_(name, slot, parameters)                                   \
    EXPECT_NE(dlsym(library, "KSV_" #name), nullptr) << "KSV_" #name " is missing"; \
    ++found;
    KSV_OPERATIONS(KSV_CHECK_EXPORT_)
#undef KSV_CHECK_EXPORT_
    EXPECT_EQ(found, static_cast<size_t>(KSV_OPERATION_COUNT));
    // Nothing else: the internals stay hidden.
    EXPECT_EQ(dlsym(library, "_ZN6ksvp1113statusFromCkrEm"), nullptr);
    dlclose(library);
}

TEST(CkrTable, EveryReturnValueHasOneStatusThatKeepsIt) {
    struct Case {
        CK_RV rv;
        uint32_t status;
    };
    // Vendor values keep their offset only if it fits in 16 bits: 0x1234 is kept, while 0x123456
    // becomes 0xFFFF instead of being cut to 0x3456.
    const Case named[] = {
        {CKR_OK, KSV_OK},
        {CKR_PIN_INCORRECT, KSV_E_PIN_INCORRECT},
        {CKR_PIN_LOCKED, KSV_E_PIN_BLOCKED},
        {CKR_USER_NOT_LOGGED_IN, KSV_E_NOT_LOGGED_IN},
        {CKR_USER_PIN_NOT_INITIALIZED, KSV_E_NO_APPLICATION},
        {CKR_DEVICE_MEMORY, KSV_E_NO_ROOM},
        {CKR_HOST_MEMORY, KSV_E_NO_MEMORY},
        {CKR_BUFFER_TOO_SMALL, KSV_E_BUFFER_TOO_SMALL},
        {CKR_OBJECT_HANDLE_INVALID, KSV_E_FILE_NOT_FOUND},
        {CKR_MECHANISM_INVALID, KSV_E_UNSUPPORTED},
        {CKR_ENCRYPTED_DATA_INVALID, KSV_E_BAD_DATA},
        {CKR_DATA_LEN_RANGE, KSV_E_BAD_DATA},
        {CKR_CRYPTOKI_NOT_INITIALIZED, KSV_E_NOT_INITIALIZED},
        // Passed on with the CKR in the low bits.
        {CKR_GENERAL_ERROR, KSV_E_PKCS11 | 0x05u},
        {CKR_SESSION_HANDLE_INVALID, KSV_E_PKCS11 | 0xB3u},
        {CKR_TOKEN_NOT_PRESENT, KSV_E_PKCS11 | 0xE0u},
        {CKR_FUNCTION_REJECTED, KSV_E_PKCS11 | 0x200u},
        {CKR_VENDOR_DEFINED, KSV_E_PKCS11_VENDOR},
        {CKR_VENDOR_DEFINED + 0x1234, KSV_E_PKCS11_VENDOR | 0x1234u},
        {CKR_VENDOR_DEFINED + 0x123456, KSV_E_PKCS11_VENDOR | 0xFFFFu},
    };
    for (const Case &c : named) {
        SCOPED_TRACE(c.rv);
        EXPECT_EQ(ksvp11::statusFromCkr(c.rv), c.status);
    }
    // Every value the table does not name comes out as a status of its own,
    // from which the CKR reads back.
    std::set<uint32_t> seen;
    for (CK_RV rv = 1; rv <= 0x200; ++rv) {
        const uint32_t status = ksvp11::statusFromCkr(rv);
        // Values with a status of their own are left out here, since their CKR cannot be read
        // back.
        if ((status & 0xFFFF0000u) != KSV_E_PKCS11) continue;
        EXPECT_EQ(status & 0xFFFFu, rv);
        EXPECT_TRUE(seen.insert(status).second);
    }
    // Guards against a loop that skipped nearly everything: of the 512 values tried, at least 449
    // must have been passed on.
    EXPECT_GT(seen.size(), 0x1C0u);
}

TEST(CkrTable, TriesLeftAreWhatTheFlagsTell) {
    struct Case {
        CK_FLAGS flags;
        bool officer;
        uint32_t tries;
        uint32_t refusal;
    };
    // The most severe flag wins: low count and final try together give 1, not 2. A refusal carries
    // the tries in its low bits, except at 0, where it turns into KSV_E_PIN_BLOCKED.
    const Case cases[] = {
        {0, false, 0xF, KSV_E_PIN_INCORRECT | 0xFu},
        {CKF_USER_PIN_COUNT_LOW, false, 2, KSV_E_PIN_INCORRECT | 2u},
        {CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY, false, 1, KSV_E_PIN_INCORRECT | 1u},
        {CKF_USER_PIN_LOCKED, false, 0, KSV_E_PIN_BLOCKED},
        {CKF_SO_PIN_FINAL_TRY, false, 0xF, KSV_E_PIN_INCORRECT | 0xFu},  // the other PIN's flag
        {CKF_SO_PIN_FINAL_TRY, true, 1, KSV_E_PIN_INCORRECT | 1u},
        {CKF_SO_PIN_LOCKED | CKF_USER_PIN_LOCKED, true, 0, KSV_E_PIN_BLOCKED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        EXPECT_EQ(ksvp11::triesFromFlags(c.flags, c.officer), c.tries);
        EXPECT_EQ(ksvp11::pinRefusal(c.flags, c.officer), c.refusal);
    }
}

}  // namespace
}  // namespace p11test
