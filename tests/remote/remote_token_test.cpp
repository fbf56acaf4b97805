// A token on another machine, as p11-kit remotes one: a p11-kit server
// exports SoftHSM2 on a unix socket, and the library drives the token through
// libksv_pkcs11.so -> p11-kit-client.so -> the socket -> the server ->
// SoftHSM2. The road runs in a program of its own (the library reads its
// settings as it loads); the client side has no SoftHSM2 configuration at
// all, so only the socket can lead it to the token. The server runs on a
// private socket in the token's folder, and is stopped on every path.
#include "child_process.h"
#include "softhsm_token.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>
#include <string>

#if !defined(KESTRUNE_P11_KIT) || !defined(KESTRUNE_P11_KIT_CLIENT) || !defined(KESTRUNE_REMOTE_ROAD)
#error "the build names p11-kit, its client module and the road program"
#endif

namespace {

using kestrune::testing::ChildProcess;
using kestrune::testing::Environment;
using kestrune::testing::SoftHsmToken;

constexpr auto kServerStartDeadline = std::chrono::seconds(20);
constexpr auto kRoadDeadline = std::chrono::seconds(120);

std::string readAll(const std::string &path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool isSocket(const std::string &path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

class RemoteToken : public ::testing::Test {
protected:
    SoftHsmToken token{"kestrune-remote"};
    std::string socket = token.folder() + "/p11-kit.sock";
    std::string serverLog = token.folder() + "/server.log";
    std::optional<ChildProcess> server;

    // The server in the foreground, for our process to own; it exports only
    // the test's token.
    void startServer() {
        server.emplace(std::vector<std::string>{KESTRUNE_P11_KIT, "server", "--foreground", "--name", socket,
                                                "--provider", kestrune::testing::softHsmPaths().module,
                                                "pkcs11:token=" + token.label()},
                       ChildProcess::Options{token.moduleSettings(), serverLog});
        const auto end = std::chrono::steady_clock::now() + kServerStartDeadline;
        while (!isSocket(socket)) {
            ASSERT_TRUE(server->running()) << "the p11-kit server ended: " << readAll(serverLog);
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "no socket from the p11-kit server: "
                                                             << readAll(serverLog);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            (void)server->waitFor(std::chrono::milliseconds(0));
        }
    }

    // What the client side sets: our device library on p11-kit's client
    // module, the server's address, the token's label; SoftHSM2's
    // configuration points nowhere.
    Environment clientSettings() const {
        return {{"KESTRUNE_DEVICE_LIBRARY", kestrune::testing::softHsmPaths().deviceLibrary},
                {"KSV_PKCS11_MODULE", KESTRUNE_P11_KIT_CLIENT},
                {"P11_KIT_SERVER_ADDRESS", "unix:path=" + socket},
                {"KSV_PKCS11_TOKEN", token.label()},
                {"KSV_PKCS11_SO_PIN_FILE", token.folder() + "/so.pin"},
                {"SOFTHSM2_CONF", token.folder() + "/no-such-softhsm2.conf"},
                {"KESTRUNE_LOG_FILE", token.folder() + "/KSVT_LOG.txt"}};
    }

    struct Road {
        int code;
        std::string output;
    };
    Road runRoad() const {
        const std::string output = token.folder() + "/road.log";
        const int code = kestrune::testing::runToEnd({KESTRUNE_REMOTE_ROAD}, {clientSettings(), output},
                                                     std::chrono::duration_cast<std::chrono::milliseconds>(kRoadDeadline));
        return {code, readAll(output)};
    }
};

TEST_F(RemoteToken, SignatureAndFileStoreRoadThroughTheSocket) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    const Road road = runRoad();
    EXPECT_EQ(road.code, 0) << road.output << "\nserver: " << readAll(serverLog);
    for (const char *line : {"ok format the token", "ok sign a SHA-1 DigestInfo",
                             "ok the signature verifies with OpenSSL on the exported key",
                             "ok the exported file is the imported one", "ok a deleted file is gone", "road passed"}) {
        EXPECT_NE(road.output.find(line), std::string::npos) << "missing: " << line << "\n" << road.output;
    }
    EXPECT_TRUE(server->running()) << "the server outlives its clients";
}

TEST_F(RemoteToken, AServerThatIsGoneFailsTheConnectPromptly) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    (void)server->stop();
    const auto started = std::chrono::steady_clock::now();
    const Road road = runRoad();
    EXPECT_NE(road.code, -1) << "the road ran past its deadline on a token that is gone";
    EXPECT_NE(road.code, 0) << road.output;
    EXPECT_NE(road.output.find("FAILED format the token"), std::string::npos) << road.output;
    EXPECT_LT(std::chrono::steady_clock::now() - started, kRoadDeadline);
}

}  // namespace
