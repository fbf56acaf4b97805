// demo: the road of one signature, step by step, on a fresh software token
// (or on the token that another device library reaches, formatted first).
#include "certificate.h"

#include "common/default_pin.h"
#include "common/home.h"
#include "common/openssl_x509.h"
#include "commands.h"
#include "confirm.h"
#include "diagnose.h"
#include "files.h"
#include "output.h"
#include "pin.h"
#include "rsa_formats.h"
#include "token.h"

#include <ksv_api.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>

namespace kestrune::tool {
namespace {

constexpr const char *kContainer = "kestrune-demo";
constexpr const char *kCertificateLabel = "demo certificate";
constexpr uint32_t kCertificateCategory = 0;

// A temporary folder for the demo's store, removed with everything in it.
class TemporaryFolder {
public:
    // mkdtemp replaces the six X characters in place, which is why the pattern is a writable
    // string and is kept as the path afterwards. An unset or empty TMPDIR falls back to /tmp.
    TemporaryFolder() {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/kestrune-demo-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw InputError("cannot create a temporary folder for the demo store");
        path_ = pattern;
    }
    // A copy would remove the same folder a second time, possibly while the other object still
    // needs it.
    TemporaryFolder(const TemporaryFolder &) = delete;
    TemporaryFolder &operator=(const TemporaryFolder &) = delete;
    ~TemporaryFolder() {
        // The overload with an error code is used so that a failed removal does not throw out of
        // the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

using Certificate = common::X509Ptr;

// The demo has just formatted the token, so the user PIN is the default PIN
// that a format gives, by the library's rule.
Secret demoPin() {
    const std::optional<std::string_view> pin = common::defaultPinUnder(common::setting(common::kDefaultPinSetting));
    if (!pin) throw InputError(std::string(common::kDefaultPinSetting) + " is not six digits");
    return Secret(std::string(*pin));
}

Bytes toBytes(const std::string &text) { return Bytes(text.begin(), text.end()); }

Bytes sign(const Record &privateKey, const Bytes &digestInfoBytes) { return signOnToken(privateKey, digestInfoBytes); }

Bytes makeCertificate(EVP_PKEY *tokenKey, const Record &privateKey) {
    return selfSignedCertificate(tokenKey, privateKey, CertificateFields{"/CN=Kestrune demo", 365});
}

Certificate parseCertificate(const Bytes &der) {
    // d2i_X509 moves the pointer it is given past the bytes it has read, so it gets a separate
    // variable.
    const unsigned char *p = der.data();
    Certificate certificate(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!certificate) throw InputError("OpenSSL cannot read the certificate");
    return certificate;
}

// Runs the steps in order, printing each with its outcome; the first
// failure ends the demo, since every step builds on the ones before.
class Demo {
public:
    explicit Demo(const Context &context) : context_(context) {}

    template <typename Body>
    void step(const std::string &title, Body body) {
        // After a failure the remaining steps return before they are numbered, so they appear
        // neither on the screen nor in the JSON list.
        if (failed_) return;
        ++number_;
        // Flushed so that the title is visible while a slow step, such as generating the key, is
        // still running.
        if (!context_.json) std::cout << "[" << number_ << "] " << title << " ... " << std::flush;
        Json entry{{"step", number_}, {"title", title}};
        try {
            // The body returns text to show, or an empty string for none, and reports failure by
            // throwing. Exceptions derived from std::exception are turned into a failed entry and
            // do not leave this method.
            const std::string detail = body();
            entry["ok"] = true;
            if (!detail.empty()) entry["detail"] = detail;
            if (!context_.json) std::cout << "ok" << (detail.empty() ? "" : "\n    " + indent(detail)) << '\n';
        } catch (const std::exception &error) {
            failed_ = true;
            entry["ok"] = false;
            entry["error"] = error.what();
            if (!context_.json) std::cout << "FAILED\n    " << error.what() << '\n';
        }
        // Reached on success and on failure alike, so a failed step is the last entry in the list.
        steps_.push_back(entry);
    }

    // Prints the closing result and returns whether every step succeeded. An empty `store` means
    // that the token was reached through a device library, which is then named instead.
    bool finish(const std::string &store) {
        if (context_.json) {
            Json result{{"ok", !failed_}, {"steps", steps_}};
            if (store.empty()) {
                result["deviceLibrary"] = deviceLibraryName();
            } else {
                result["store"] = store;
            }
            printJson(result);
        } else {
            std::cout << (failed_ ? "demo FAILED" : "demo passed: every step succeeded") << std::endl;
        }
        return !failed_;
    }

private:
    // Sets the later lines of a detail under the first, then trims the end: "a\nb\n" first becomes
    // a, b and an empty line, each new line indented by four spaces, and the trailing blanks and
    // line end are cut off. PEM text, which ends in a line end, needs this.
    static std::string indent(const std::string &text) {
        std::string out;
        for (char c : text) {
            out.push_back(c);
            if (c == '\n') out += "    ";
        }
        while (!out.empty() && (out.back() == ' ' || out.back() == '\n')) out.pop_back();
        return out;
    }

    const Context &context_;
    int number_ = 0;
    bool failed_ = false;
    Json steps_ = Json::array();
};

std::string recordText(const Record &record) {
    const KeyRecord fields = record.fields();
    return std::string(algorithmName(fields.algId)) + ", " + std::to_string(fields.bitLength) + " bits, object " +
           hex32(fields.objectId);
}

// The demo formats its store: a store given with --store that already holds
// something (any bytes at all) is erased only when asked.
void confirmStore(const std::string &store, bool force) {
    // The error code form does not throw for a store that does not exist yet; an error is treated
    // like an empty file, and no question is asked.
    std::error_code error;
    const auto size = std::filesystem::file_size(store, error);
    if (error || size == 0) return;
    confirmOrRefuse(force, "the store '" + store + "' holds a token that the demo would erase",
                    "Erase the token in '" + store + "' for the demo?");
}

void runDemo(const Context &context, bool force) {
    // Declared before `login`, so it is destroyed after it. Even when an exception leaves this
    // function, the login ends while the temporary store still exists.
    std::optional<TemporaryFolder> folder;
    // Where the demo's token lives: a software token's store, or the device
    // library that reaches another token (which the demo formats as it is).
    std::string store;
    std::string where;
    if (softwareTokenIsDevice()) {
        store = context.store;
        // Asked before the first step, because that step formats the token and the old content
        // cannot be kept after it.
        if (!store.empty()) confirmStore(store, force);
        if (store.empty()) {
            folder.emplace();
            // The path is put into the environment before the first step runs, so that the format
            // and everything after it work on the temporary store.
            store = folder->path() + "/token.db";
            ::setenv("KSV_SOFT_STORE", store.c_str(), 1);
        }
        where = "software token store: " + store;
    } else {
        where = "device library: " + deviceLibraryName();
    }
    if (!context.json) std::cout << where << '\n';

    Demo demo(context);
    // Held outside the steps because it is opened in one and closed in another, and the key and
    // certificate steps between them run under it.
    std::optional<TokenLogin> login;
    // These carry results from one step to the next. The steps that read them run only if the
    // earlier ones succeeded, so none is read before it has been filled.
    KeyPair pair;
    Bytes document, documentDigest, signature, blob, certificate;
    EvpKey publicKey;

    demo.step("format the token", [] {
        check(TSCA_Format(1, 1), "formatting the token");
        return std::string(pkcs11DeviceIsDevice() ? "application created, the user PIN set to the default PIN "
                                                    "(the administrator PIN stays the security officer's)"
                                                  : "application created, both PINs set to the default PIN");
    });
    demo.step("log in with the user PIN", [&] {
        const Secret pin = demoPin();
        // Built in place in the outer variable, so the login does not end when this lambda
        // returns.
        login.emplace(KESTRUNE_PIN_USER, pin);
        return std::string();
    });
    demo.step(std::string("generate a 1024-bit RSA signature key pair in container '") + kContainer + "'", [&] {
        pair = generatePair(kContainer, AT_SIGNATURE);
        return "public: " + recordText(pair.publicKey) + "\nprivate: " + recordText(pair.privateKey);
    });
    demo.step("SHA-1 digest of the document", [&] {
        // The text is 20 characters plus the closing zero, well within the 64 bytes. gmtime gives
        // UTC, which is what the final Z stands for.
        char when[64];
        const std::time_t now = std::time(nullptr);
        std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
        document = toBytes(std::string("A document signed by the Kestrune demo at ") + when + "\n");
        documentDigest = digest(CALG_SHA1, document);
        return toHex(documentDigest);
    });
    demo.step("sign the digest (PKCS#1 DigestInfo) with the private key on the token", [&] {
        // The digest of the step before is wrapped, not computed again, so the signature covers
        // exactly the value that was printed.
        signature = sign(pair.privateKey, digestInfo(CALG_SHA1, documentDigest));
        // Only the first 32 hex digits are shown, which are the first 16 bytes.
        return std::to_string(signature.size()) + "-byte signature " + toHex(signature).substr(0, 32) + "...";
    });
    demo.step("export the public key", [&] {
        blob = exportPublicBlob(pair.publicKey);
        // From here on OpenSSL works with a key rebuilt from the exported blob. A faulty export
        // would therefore show up when the signature is verified in the next step.
        publicKey = keyFromPublicBlob(blob);
        const Bytes pem = encodePublicKey(publicKey.get(), KeyFormat::Pem);
        return std::to_string(blob.size()) + "-byte public key blob, as PEM:\n" + std::string(pem.begin(), pem.end());
    });
    demo.step("verify the signature with OpenSSL", [&] {
        // Gets the document itself, not the stored digest, so OpenSSL hashes it again and the
        // token-side digest is checked along with the signature.
        if (!opensslVerifies(publicKey.get(), CALG_SHA1, document, signature)) {
            throw MismatchError("OpenSSL rejects the signature");
        }
        return std::string("Verified OK");
    });
    demo.step("make a self-signed certificate for the key pair with OpenSSL, signed on the token", [&] {
        certificate = makeCertificate(publicKey.get(), pair.privateKey);
        const Certificate parsed = parseCertificate(certificate);
        // X509_verify gives 1 for a good signature, 0 for a wrong one and a negative value on
        // error. Comparing with 1 rejects both of the others.
        if (X509_verify(parsed.get(), publicKey.get()) != 1)
            throw MismatchError("the certificate's signature is wrong");
        return std::to_string(certificate.size()) + "-byte DER certificate, CN=Kestrune demo";
    });
    demo.step(std::string("store the certificate under the label '") + kCertificateLabel + "'", [&] {
        check(TSCA_ImportFile(kCertificateLabel, kCertificateCategory, certificate.data(),
                              static_cast<uint32_t>(certificate.size())),
              "storing the certificate");
        return "category " + std::to_string(kCertificateCategory);
    });
    demo.step("read the certificate back by its label", [&] {
        uint32_t length = 0;
        // This first call has no buffer and only asks for the length; the second fills a buffer of
        // that size. The resize after it follows the length that the second call reported.
        check(TSCA_ExportFile(kCertificateLabel, kCertificateCategory, nullptr, &length), "reading the certificate");
        Bytes back(length, 0);
        check(TSCA_ExportFile(kCertificateLabel, kCertificateCategory, back.data(), &length),
              "reading the certificate");
        back.resize(length);
        // Comparing the bytes shows that the store kept the file unchanged. The parse and
        // signature check that follow show that it can still be used as a certificate.
        if (back != certificate) throw MismatchError("the certificate read back differs from the one stored");
        const Certificate parsed = parseCertificate(back);
        if (X509_verify(parsed.get(), publicKey.get()) != 1) throw MismatchError("the certificate read back is wrong");
        return std::to_string(back.size()) + " bytes, identical, and its signature checks";
    });
    demo.step(std::string("find the key pair again by the container name '") + kContainer + "'", [&] {
        const ContainerKeys keys = findContainer(kContainer);
        // Looks the pair up by name alone and compares both records byte by byte with those from
        // the generation step, so the container must lead back to the same two objects.
        if (keys.sign.publicKey.bytes != pair.publicKey.bytes || keys.sign.privateKey.bytes != pair.privateKey.bytes) {
            throw MismatchError("the container's records differ from the generated ones");
        }
        const Bytes again = exportPublicBlob(keys.sign.publicKey);
        if (again != blob) throw MismatchError("the public key found again differs");
        return std::string("same records, same public key");
    });
    demo.step("16 random bytes from the token", [] {
        Bytes bytes(KESTRUNE_MAX_RANDOM, 0);
        DataBlob random{KESTRUNE_MAX_RANDOM, bytes.data()};
        check(TS_GenRandom(&random), "reading random bytes");
        return toHex(bytes);
    });
    demo.step("device status", [] {
        uint32_t pinUsable = 0, tries = 0, freeSpace = 0;
        check(readDeviceStatus(KESTRUNE_STATUS_USER_PIN, pinUsable), "reading the user PIN status");
        check(readDeviceStatus(KESTRUNE_STATUS_PIN_TRIES, tries), "reading the PIN tries");
        // Not every token keeps count of its room (SoftHSM2 does not): that is
        // an answer, not a failed step.
        const uint32_t space = readDeviceStatus(KESTRUNE_STATUS_FREE_SPACE, freeSpace);
        // Only the "unsupported" status is let through; any other status still goes to check and
        // can fail the step.
        if (space != KSV_E_UNSUPPORTED) check(space, "reading the free space");
        return std::string("user PIN ") + (pinUsable ? "usable" : "blocked") + ", " + std::to_string(tries) +
               " tries left, " +
               (space == KSV_E_UNSUPPORTED ? std::string("free space not reported by the token")
                                           : std::to_string(freeSpace) + " bytes free");
    });
    demo.step("log out", [&] {
        // Destroying the login object is what ends the login. The step has no detail to show.
        login.reset();
        return std::string();
    });
    // Covers a demo that failed after logging in, where the log-out step was skipped. After a
    // complete run the optional is already empty and this does nothing.
    login.reset();
    // finish prints the outcome before the exception is thrown, so the list of steps is complete
    // even when the command ends in an error.
    if (!demo.finish(store)) throw NotFoundError("the demo did not complete");
}

}  // namespace

void addDemoCommand(CLI::App &app, Context &context) {
    auto *command = app.add_subcommand(
        "demo", "Run the road of one signature on a fresh software token (a temporary one unless --store is given)");
    auto force = std::make_shared<bool>(false);
    command->add_flag("--force", *force, "Erase the --store given even if it holds a token");
    command->callback([&context, force] {
        // Cleared because runDemo picks the store, formats it and logs in by itself.
        context.usesToken = false;
        context.action = [&context, force] { runDemo(context, *force); };
    });
}

}  // namespace kestrune::tool
