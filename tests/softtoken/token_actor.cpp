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
//   softtoken_token_actor open-close          nothing but opening and closing the store
//   softtoken_token_actor wrong-pin COUNT     COUNT wrong user PINs, each counted
//   softtoken_token_actor expect-tries N      the user PIN has N tries left
//   softtoken_token_actor create NAME         a container NAME with a signature pair
//   softtoken_token_actor expect NAME NUMBER  container NAME is NUMBER and has its pair
//   softtoken_token_actor writer ID ROUNDS ACKS
//       ROUNDS times: a container "wID-ROUND" and the data object 00 03 15 ID
//       holding that name, each read back, then one line per acknowledged
//       write appended to the file ACKS ("C name number", "D id name").
//       It signs with container 1's key (the second signature opens a
//       reader connection) after each round, and every third round closes
//       the store and opens it again.
#include <ksv_api.h>

#include <fcntl.h>
#include <unistd.h>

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

uint32_t number(const char *text) { return text ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : 0; }

uint32_t login(uint32_t handle) {
    KSV_ObjectPath app = applicationPath();
    return KSV_Login(handle, &app, KSV_PIN_USER, text(kPin), length(kPin));
}

uint32_t keyPath(uint32_t handle, uint32_t container, uint32_t kind, KSV_ObjectPath &key) {
    KSV_ObjectPath app = applicationPath();
    return KSV_GetConObjPath(handle, &app, container, kind, &key);
}

// Two signatures with container 1's key: the second opens a reader connection.
uint32_t signTwice(uint32_t handle) {
    KSV_ObjectPath key{};
    if (const uint32_t status = keyPath(handle, 1, KSV_KIND_SIGNATURE_PRIVATE, key); status != KSV_OK) return status;
    const std::string digest = "0123456789abcdefghij0123456789abcde";
    for (int i = 0; i < 2; ++i) {
        uint8_t out[128];
        uint32_t len = sizeof out;
        if (const uint32_t status = KSV_PriEnc(handle, &key, nullptr, 0, text(digest), length(digest), out, &len);
            status != KSV_OK)
            return status;
    }
    return KSV_OK;
}

uint32_t expectContainer(uint32_t handle, const std::string &name, uint32_t expected) {
    KSV_ObjectPath app = applicationPath();
    uint32_t found = 0;
    if (const uint32_t status = KSV_GetConNum(handle, &app, text(name), length(name), &found); status != KSV_OK)
        return status;
    if (found != expected) return KSV_E_STORE;
    if (const uint32_t status = login(handle); status != KSV_OK) return status;
    KSV_ObjectPath key{};
    if (const uint32_t status = keyPath(handle, found, KSV_KIND_SIGNATURE_PUBLIC, key); status != KSV_OK) return status;
    uint8_t publicKey[KSV_RSA_PUBLIC_KEY_SIZE];
    return KSV_ReadPub(handle, &key, publicKey);
}

uint32_t createWithKey(uint32_t handle, const std::string &name, uint32_t &made) {
    KSV_ObjectPath app = applicationPath();
    if (const uint32_t status = KSV_CreateCon(handle, &app, text(name), length(name), &made); status != KSV_OK)
        return status;
    KSV_ObjectPath key{};
    if (const uint32_t status = keyPath(handle, made, KSV_KIND_SIGNATURE_PRIVATE, key); status != KSV_OK) return status;
    return KSV_GenKeyPair(handle, &key, 1024, 0);
}

uint32_t openAndLogIn(uint32_t &handle) {
    if (const uint32_t status = KSV_Initialize(0); status != KSV_OK) return status;
    if (const uint32_t status = KSV_Connect(KSV_CONNECT_FLAGS, &handle); status != KSV_OK) return status;
    if (const uint32_t status = login(handle); status != KSV_OK) return status;
    return signTwice(handle);
}

uint32_t writeAndReadBack(uint32_t handle, uint32_t id, const std::string &name, int acks) {
    KSV_ObjectPath app = applicationPath();
    uint32_t made = 0;
    if (const uint32_t status = KSV_CreateCon(handle, &app, text(name), length(name), &made); status != KSV_OK)
        return status;
    uint32_t found = 0;
    if (const uint32_t status = KSV_GetConNum(handle, &app, text(name), length(name), &found); status != KSV_OK)
        return status;
    if (found != made) return KSV_E_STORE;
    const std::string container = "C " + name + " " + std::to_string(made) + "\n";
    if (::write(acks, container.data(), container.size()) != static_cast<ssize_t>(container.size())) return KSV_E_STORE;

    KSV_ObjectPath data{};
    data.idBytes[1] = 0x03;
    data.idBytes[2] = 0x15;
    data.idBytes[3] = static_cast<uint8_t>(id);
    data.level = 4;
    if (const uint32_t status = KSV_WriteData(handle, &data, text(name), length(name), 0, 0); status != KSV_OK)
        return status;
    uint8_t back[64];
    uint32_t len = sizeof back;
    if (const uint32_t status = KSV_ReadData(handle, &data, back, &len); status != KSV_OK) return status;
    if (std::string(reinterpret_cast<const char *>(back), len) != name) return KSV_E_STORE;
    const std::string object = "D " + std::to_string(id) + " " + name + "\n";
    if (::write(acks, object.data(), object.size()) != static_cast<ssize_t>(object.size())) return KSV_E_STORE;
    return KSV_OK;
}

// Runs on its own Initialize and Finalize: it closes and opens the store.
uint32_t writer(uint32_t id, uint32_t rounds, const char *ackFile) {
    const int acks = ::open(ackFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (acks < 0) return KSV_E_BAD_ARGUMENT;
    uint32_t status = KSV_OK;
    uint32_t handle = 0;
    for (uint32_t round = 0; round < rounds && status == KSV_OK; ++round) {
        if (round % 3 == 0) {
            (void)KSV_Finalize();
            status = openAndLogIn(handle);
        }
        if (status == KSV_OK)
            status = writeAndReadBack(handle, id, "w" + std::to_string(id) + "-" + std::to_string(round), acks);
        // Time outside any transaction, as a process that mostly signs has.
        for (int i = 0; i < 5 && status == KSV_OK; ++i) status = signTwice(handle);
    }
    ::close(acks);
    return status;
}

uint32_t act(char **arguments, uint32_t handle) {
    KSV_ObjectPath app = applicationPath();
    const std::string what = arguments[0];
    const char *argument = arguments[1];
    if (what == "open-close") return KSV_OK;
    if (what == "wrong-pin") {
        for (uint32_t i = 0; i < number(argument); ++i) {
            const uint32_t status = KSV_Login(handle, &app, KSV_PIN_USER, text("999999"), 6);
            if ((status & ~0xFu) != 0xE01063C0u) return status == KSV_OK ? KSV_E_STORE : status;
        }
        return KSV_OK;
    }
    if (what == "expect-tries") {
        uint8_t tries = 0xEE;
        uint32_t len = 1;
        if (const uint32_t status = KSV_GetAppParam(handle, &app, KSV_APP_PARAM_USER_TRIES, &tries, &len);
            status != KSV_OK)
            return status;
        if (tries == number(argument)) return KSV_OK;
        std::fprintf(stderr, "%u tries left\n", static_cast<unsigned>(tries));
        return KSV_E_STORE;
    }
    if (what == "create" && argument) {
        if (const uint32_t status = login(handle); status != KSV_OK) return status;
        uint32_t made = 0;
        return createWithKey(handle, argument, made);
    }
    if (what == "expect" && argument && arguments[2]) return expectContainer(handle, argument, number(arguments[2]));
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
        if (const uint32_t status = KSV_GetConObjPath(handle, &app, number(argument), KSV_KIND_SIGNATURE_PRIVATE, &key);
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
    uint32_t status = KSV_OK;
    if (std::strcmp(argv[1], "writer") == 0) {
        status = argc == 5 ? writer(number(argv[2]), number(argv[3]), argv[4]) : KSV_E_BAD_ARGUMENT;
    } else {
        uint32_t handle = 0;
        status = KSV_Initialize(0);
        if (status == KSV_OK) status = KSV_Connect(KSV_CONNECT_FLAGS, &handle);
        if (status == KSV_OK) status = act(argv + 1, handle);
    }
    (void)KSV_Finalize();
    if (status != KSV_OK) std::fprintf(stderr, "%s: %s answered 0x%08X\n", argv[0], argv[1], static_cast<unsigned>(status));
    return status == KSV_OK ? 0 : 1;
}
