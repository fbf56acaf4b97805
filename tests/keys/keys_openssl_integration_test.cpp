// Our key formats and RSA results held against OpenSSL's own, through the
// exports on the software token: the `openssl` program reads the public key
// blobs we export, writes the private key blobs we import, verifies what the
// token signs and encrypts what the token decrypts.
#include <kestrune.h>

#include "temp_store.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <dlfcn.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The SHA-1 DigestInfo of `message`: what an RSA signature of PKCS#1 v1.5 signs.
Bytes sha1DigestInfo(const std::string &message) {
    Bytes info{0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    std::array<uint8_t, 20> digest{};
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_sha1(), nullptr), 1);
    info.insert(info.end(), digest.begin(), digest.end());
    return info;
}

class OpenSslInterop : public ::testing::Test {
protected:
    std::string folder;

    void SetUp() override {
        folder = kestrune::testing::useFreshStore();
        if (!tokenHasKeys()) GTEST_SKIP() << "the software token does not offer key operations yet";
        ASSERT_EQ(std::system("openssl version >/dev/null 2>&1"), 0) << "the openssl program is needed";
        ASSERT_EQ(TSCA_Format(1, 1), TS_OK);
        ASSERT_EQ(TSCA_Login(KESTRUNE_PIN_USER, "123456"), TS_OK);
    }

    // Whether the device library under test has the key operations at all.
    static bool tokenHasKeys() {
        const char *library = std::getenv("KESTRUNE_DEVICE_LIBRARY");
        void *handle = library ? dlopen(library, RTLD_NOW | RTLD_NOLOAD) : nullptr;
        if (!handle && library) handle = dlopen(library, RTLD_NOW);
        if (!handle) return false;
        const bool present = dlsym(handle, "KSV_GenKeyPair") && dlsym(handle, "KSV_WritePri");
        dlclose(handle);
        return present;
    }

    [[nodiscard]] std::string file(const std::string &name) const { return folder + "/" + name; }

    void write(const std::string &name, const Bytes &bytes) const {
        std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(out.good());
    }
    void write(const std::string &name, const std::string &text) const { write(name, Bytes(text.begin(), text.end())); }

    [[nodiscard]] Bytes read(const std::string &name) const {
        std::ifstream in(file(name), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }

    // Runs `openssl` with arguments in which every {name} stands for a file
    // of the test folder; returns its exit status and keeps its output.
    int openssl(const std::string &arguments, std::string *output = nullptr) const {
        std::string command = "openssl";
        for (size_t at = 0; at < arguments.size();) {
            const size_t open = arguments.find('{', at);
            if (open == std::string::npos) {
                command += arguments.substr(at);
                break;
            }
            const size_t close = arguments.find('}', open);
            command += arguments.substr(at, open - at) + "'" + file(arguments.substr(open + 1, close - open - 1)) + "'";
            at = close + 1;
        }
        command += " >'" + file("openssl.out") + "' 2>&1";
        const int status = std::system(command.c_str());
        const Bytes out = read("openssl.out");
        if (output) *output = std::string(out.begin(), out.end());
        if (status != 0) ADD_FAILURE() << command << "\n" << std::string(out.begin(), out.end());
        return status;
    }

    // The modulus of a key as `openssl rsa -modulus` prints it (upper-case hex).
    [[nodiscard]] std::string modulusOf(const std::string &arguments) const {
        std::string output;
        EXPECT_EQ(openssl("rsa " + arguments + " -noout -modulus", &output), 0);
        const size_t at = output.find("Modulus=");
        return at == std::string::npos ? std::string() : output.substr(at + 8, 256);
    }

    // A 1024-bit key made by OpenSSL, as PEM and as a private key blob.
    void makeOpenSslKey() const {
        ASSERT_EQ(openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out {key.pem}"), 0);
        ASSERT_EQ(openssl("rsa -in {key.pem} -outform MSBLOB -out {key.blob}"), 0);
        ASSERT_EQ(openssl("rsa -in {key.pem} -pubout -out {openssl-pub.pem}"), 0);
        ASSERT_EQ(read("key.blob").size(), 596u);
    }

    // Exports the public key of `record` and has OpenSSL turn it into PEM.
    void exportForOpenSsl(DataBlob &record, const std::string &pemName) const {
        Bytes blob(148);
        DataBlob out{148, blob.data()};
        ASSERT_EQ(TS_ExportPublicKey(&record, &out), TS_OK);
        ASSERT_EQ(out.length, 148u);
        write("exported.blob", blob);
        ASSERT_EQ(openssl("rsa -pubin -inform MSBLOB -in {exported.blob} -pubout -out {" + pemName + "}"), 0);
    }

    Bytes sign(DataBlob &privateRecord, const Bytes &digestInfo) const {
        Bytes signature(128);
        uint32_t length = 128;
        EXPECT_EQ(TS_AsymmetricSignData(&privateRecord, digestInfo.data(), static_cast<uint32_t>(digestInfo.size()),
                                        signature.data(), &length, CALG_RSA_SIGN),
                  TS_OK);
        EXPECT_EQ(length, 128u);
        return signature;
    }
};

struct Record {
    std::array<uint8_t, 24> bytes{};
    DataBlob blob{24, bytes.data()};
    Record() = default;
    Record(const Record &) = delete;
};

TEST_F(OpenSslInterop, TokenKeyExportReadsInOpenSslAndItsSignatureVerifies) {
    Record pub, pri;
    ASSERT_EQ(TS_GenAsymmetricKey("generated", &pub.blob, &pri.blob, 1024, 0, AT_SIGNATURE), TS_OK);
    exportForOpenSsl(pub.blob, "token-pub.pem");

    std::string text;
    ASSERT_EQ(openssl("rsa -pubin -in {token-pub.pem} -noout -text", &text), 0);
    EXPECT_NE(text.find("1024 bit"), std::string::npos) << text;
    EXPECT_NE(text.find("Exponent: 65537"), std::string::npos) << text;

    const std::string message = "a document signed on the token";
    write("message.txt", message);
    write("message.sig", sign(pri.blob, sha1DigestInfo(message)));
    std::string verdict;
    ASSERT_EQ(openssl("dgst -sha1 -verify {token-pub.pem} -signature {message.sig} {message.txt}", &verdict), 0);
    EXPECT_NE(verdict.find("Verified OK"), std::string::npos) << verdict;
}

TEST_F(OpenSslInterop, OpenSslPrivateKeyBlobImportsAndSigns) {
    makeOpenSslKey();
    Bytes keyBlob = read("key.blob");
    DataBlob blob{596, keyBlob.data()};
    Record pub, pri;
    ASSERT_EQ(TS_ImportPrivateKey("imported", &blob, AT_SIGNATURE, &pub.blob, &pri.blob), TS_OK);

    exportForOpenSsl(pub.blob, "token-pub.pem");
    EXPECT_EQ(modulusOf("-pubin -in {token-pub.pem}"), modulusOf("-in {key.pem}"));

    const Bytes digestInfo = sha1DigestInfo("signed with an imported key");
    write("digestinfo.bin", digestInfo);
    write("digestinfo.sig", sign(pri.blob, digestInfo));
    std::string verdict;
    ASSERT_EQ(openssl("pkeyutl -verify -pubin -inkey {openssl-pub.pem} -in {digestinfo.bin} -sigfile "
                      "{digestinfo.sig}",
                      &verdict),
              0);
    EXPECT_NE(verdict.find("Signature Verified Successfully"), std::string::npos) << verdict;
}

TEST_F(OpenSslInterop, TokenDecryptsWhatOpenSslEncryptsForTheExportedKey) {
    makeOpenSslKey();
    Bytes keyBlob = read("key.blob");
    DataBlob blob{596, keyBlob.data()};
    Record pub, pri;
    ASSERT_EQ(TS_ImportPrivateKey("exchange", &blob, AT_KEYEXCHANGE, &pub.blob, &pri.blob), TS_OK);
    exportForOpenSsl(pub.blob, "token-pub.pem");

    const std::string secret = "sixteen byte key";
    write("secret.bin", secret);
    ASSERT_EQ(openssl("pkeyutl -encrypt -pubin -inkey {token-pub.pem} -in {secret.bin} -out {secret.enc}"), 0);
    Bytes cipher = read("secret.enc");
    ASSERT_EQ(cipher.size(), 128u);

    Bytes plain(128);
    uint32_t length = 128;
    ASSERT_EQ(TS_AsymmetricDecrypt(&pri.blob, 0, 0, plain.data(), &length, cipher.data(), 128, CALG_RSA_KEYX), TS_OK);
    EXPECT_EQ(std::string(plain.begin(), plain.begin() + length), secret);
}

// The caller's RsaPublicKeyStruct of a modulus in hex: bits 1024, the
// modulus right-aligned in its 256-byte field, exponent 65537.
Bytes rsaPublicStruct(const std::string &modulusHex) {
    Bytes key(516, 0);
    key[1] = 0x04;  // 1024, little-endian
    for (size_t i = 0; i < 128 && 2 * i + 1 < modulusHex.size(); ++i) {
        key[132 + i] = static_cast<uint8_t>(std::stoul(modulusHex.substr(2 * i, 2), nullptr, 16));
    }
    key[513] = 0x01;
    key[515] = 0x01;
    return key;
}

TEST_F(OpenSslInterop, PublicKeyOperationsMatchOpenSslsPrivateKey) {
    makeOpenSslKey();
    const std::string modulus = modulusOf("-in {key.pem}");
    ASSERT_EQ(modulus.size(), 256u);
    Bytes key = rsaPublicStruct(modulus);
    DataBlob publicKey{516, key.data()};

    const std::string secret = "for OpenSSL's eyes";
    Bytes cipher(128);
    uint32_t length = 128;
    ASSERT_EQ(TS_AsymmetricEncrypt(&publicKey, 0, 0, cipher.data(), &length,
                                   reinterpret_cast<const uint8_t *>(secret.data()),
                                   static_cast<uint32_t>(secret.size()), CALG_RSA_KEYX),
              TS_OK);
    ASSERT_EQ(length, 128u);
    write("public.enc", cipher);
    ASSERT_EQ(openssl("pkeyutl -decrypt -inkey {key.pem} -in {public.enc} -out {public.dec}"), 0);
    const Bytes decrypted = read("public.dec");
    EXPECT_EQ(std::string(decrypted.begin(), decrypted.end()), secret);

    const Bytes digestInfo = sha1DigestInfo("signed by OpenSSL");
    write("openssl.in", digestInfo);
    ASSERT_EQ(openssl("pkeyutl -sign -inkey {key.pem} -in {openssl.in} -out {openssl.sig}"), 0);
    Bytes signature = read("openssl.sig");
    Bytes carried(128);
    length = 128;
    ASSERT_EQ(TS_AsymmetricVerifySign(&publicKey, carried.data(), &length, signature.data(),
                                      static_cast<uint32_t>(signature.size()), CALG_RSA_SIGN),
              TS_OK);
    carried.resize(length);
    EXPECT_EQ(carried, digestInfo) << "verification hands back the DigestInfo that OpenSSL signed";
}

}  // namespace
