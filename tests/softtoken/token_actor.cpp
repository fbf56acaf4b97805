// Another program on the test's store: it makes one change to the token
// through the KSV_* operations, as any other process would, and exits 0
// when the change was made. The store and the KDF cost come from the
// environment the test gives it.
//
//   softtoken_token_actor block               six wrong user PINs
//   softtoken_token_actor format              KSV_InitDev and KSV_CreateApp, PIN 123456
//   softtoken_token_actor change-pin          the user PIN 123456 becomes 654321
//   softtoken_token_actor reload-pin          the administrator reloads the user PIN as 654321
//   softtoken_token_actor logout              a login of its own, and its logout
//   softtoken_token_actor regenerate NUMBER   a new signature pair in container NUMBER
#include <ksv_api.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const std::string kPin = "123456";
const std::string kNewPin = "654321";
constexpr uint32_t kTries = 6;

const uint8_t *text(const std::string &value) { return reinterpret_cast<const uint8_t *>(value.data()); }
uint32_t length(const std::string &value) { return static_cast<uint32_t>(value.size()); }

KSV_ObjectPath applicationPath() {
    KSV_ObjectPath path{};
    path.idBytes[1] = 0x03;
    path.level = 2;
    return path;
}

uint32_t act(const char *action, const char *argument, uint32_t handle) {
    KSV_ObjectPath app = applicationPath();
    const std::string what = action;
    if (what == "block") {
        for (uint32_t i = 0; i < kTries; ++i) (void)KSV_Login(handle, &app, KSV_PIN_USER, text("999999"), 6);
        const uint32_t status = KSV_Login(handle, &app, KSV_PIN_USER, text(kPin), length(kPin));
        return status == KSV_E_PIN_BLOCKED ? KSV_OK : status;
    }
    if (what == "format") {
        if (const uint32_t status = KSV_InitDev(handle, text(kPin), length(kPin), 0, text(kPin), length(kPin), kTries,
                                                text(kPin), length(kPin), kTries, 1);
            status != KSV_OK)
            return status;
        return KSV_CreateApp(handle, text("Tarnsley"), 8, text(kPin), length(kPin), &app, 2);
    }
    if (what == "change-pin")
        return KSV_ChangePIN(handle, &app, KSV_PIN_USER, text(kPin), length(kPin), text(kNewPin), length(kNewPin));
    if (what == "reload-pin")
        return KSV_ReloadPIN(handle, &app, text(kPin), length(kPin), text(kNewPin), length(kNewPin));
    if (what == "logout") {
        if (const uint32_t status = KSV_Login(handle, &app, KSV_PIN_USER, text(kPin), length(kPin)); status != KSV_OK)
            return status;
        return KSV_Logout(handle, &app, KSV_PIN_USER);
    }
    if (what == "regenerate" && argument) {
        if (const uint32_t status = KSV_Login(handle, &app, KSV_PIN_USER, text(kPin), length(kPin)); status != KSV_OK)
            return status;
        KSV_ObjectPath key{};
        const auto number = static_cast<uint32_t>(std::strtoul(argument, nullptr, 10));
        if (const uint32_t status = KSV_GetConObjPath(handle, &app, number, KSV_KIND_SIGNATURE_PRIVATE, &key);
            status != KSV_OK)
            return status;
        return KSV_GenKeyPair(handle, &key, 1024, 0);
    }
    return KSV_E_BAD_ARGUMENT;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s ACTION [ARGUMENT]\n", argv[0]);
        return 2;
    }
    uint32_t handle = 0;
    uint32_t status = KSV_Initialize(0);
    if (status == KSV_OK) status = KSV_Connect(KSV_CONNECT_FLAGS, &handle);
    if (status == KSV_OK) status = act(argv[1], argc > 2 ? argv[2] : nullptr, handle);
    (void)KSV_Finalize();
    if (status != KSV_OK) std::fprintf(stderr, "%s: %s answered 0x%08X\n", argv[0], argv[1], static_cast<unsigned>(status));
    return status == KSV_OK ? 0 : 1;
}
