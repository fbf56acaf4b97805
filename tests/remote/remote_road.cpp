// The road of one signature and the file store, through libkestrune.so on
// whatever token the settings name (the remote test runs it on a token
// behind a p11-kit server's socket): format, login, key generation,
// signature checked with OpenSSL on the exported public key, and a file
// imported, listed, exported, deleted. One line per step; the exit status is
// 0 only if every step gave what it must.
#include <kestrune.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The pair is generated under this name and later looked up by it, so both calls in signatureRoad
// must use the same constant.
constexpr const char *kContainer = "remote signer";
constexpr const char *kLabel = "remote certificate";
constexpr uint32_t kCategory = 2;

// Set by step and check, and never cleared: one failure anywhere decides the last line and the
// exit status in main.
bool gFailed = false;

// One step: its outcome on one line. Later steps still run, each on what the
// earlier ones left, so that one run shows every step that fails.
bool step(const char *title, uint32_t status, uint32_t expected = TS_OK) {
    const bool ok = status == expected;
    if (ok) {
        std::printf("ok %s (status 0x%08X)\n", title, status);
    } else {
        std::printf("FAILED %s (status 0x%08X, expected 0x%08X)\n", title, status, expected);
    }
    // Output sent to a file is buffered by default; flushing after each line keeps the finished
    // steps in the log if a later call hangs or kills the process.
    std::fflush(stdout);
    gFailed = gFailed || !ok;
    return ok;
}

// For facts that have no status code of their own, such as two buffers being equal; it feeds the
// same flag as step.
bool check(const char *title, bool ok) {
    std::printf("%s %s\n", ok ? "ok" : "FAILED", title);
    std::fflush(stdout);
    gFailed = gFailed || !ok;
    return ok;
}

// This and the four deleters after it let unique_ptr free OpenSSL objects on every return path,
// including the early ones in keyFromBlob.
struct PkeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX *context) const { EVP_PKEY_CTX_free(context); }
};
struct BnFree {
    void operator()(BIGNUM *number) const { BN_free(number); }
};
struct BuildFree {
    void operator()(OSSL_PARAM_BLD *build) const { OSSL_PARAM_BLD_free(build); }
};
struct ParamsFree {
    void operator()(OSSL_PARAM *params) const { OSSL_PARAM_free(params); }
};

// The RSA public key that a 148-byte public key blob holds: the modulus
// after the 20-byte header, little-endian; the exponent in the header.
std::unique_ptr<EVP_PKEY, PkeyFree> keyFromBlob(const Bytes &blob) {
    // 148 is the 20-byte header plus 128 bytes of a 1024-bit modulus; the size check also makes
    // the fixed offsets below valid.
    if (blob.size() != 148) return nullptr;
    Bytes modulus(blob.begin() + 20, blob.end());
    // BN_bin2bn reads its input most significant byte first, the reverse of the blob's order.
    std::reverse(modulus.begin(), modulus.end());
    // Lowest byte first: 01 00 01 00 gives 0x00010001, which is 65537. The cast on the top byte
    // keeps a value of 0x80 or more from being shifted into the sign bit of an int.
    const uint32_t exponent = blob[16] | (blob[17] << 8) | (blob[18] << 16) | (static_cast<uint32_t>(blob[19]) << 24);
    std::unique_ptr<BIGNUM, BnFree> n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
    std::unique_ptr<BIGNUM, BnFree> e(BN_new());
    std::unique_ptr<OSSL_PARAM_BLD, BuildFree> build(OSSL_PARAM_BLD_new());
    // The null checks come first, so no push runs on a missing object. The builder refers to n and
    // e until OSSL_PARAM_BLD_to_param has run, so both must stay alive until then.
    if (!n || !e || !build || BN_set_word(e.get(), exponent) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
        return nullptr;
    }
    std::unique_ptr<OSSL_PARAM, ParamsFree> params(OSSL_PARAM_BLD_to_param(build.get()));
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY *key = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return nullptr;
    }
    // The raw pointer from EVP_PKEY_fromdata becomes owned here; the caller gets either a complete
    // key or null.
    return std::unique_ptr<EVP_PKEY, PkeyFree>(key);
}

// OpenSSL's own check: the signature opens, under the public key, to exactly
// the DigestInfo that was signed.
bool opensslVerifies(EVP_PKEY *key, const Bytes &signature, const Bytes &signedData) {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> context(EVP_PKEY_CTX_new(key, nullptr));
    Bytes recovered(256);
    // Goes in as the room in the buffer and comes back as the number of bytes recovered. 256 is
    // ample for a 1024-bit key, whose blocks are 128 bytes.
    size_t length = recovered.size();
    if (!context || EVP_PKEY_verify_recover_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_verify_recover(context.get(), recovered.data(), &length, signature.data(), signature.size()) != 1) {
        return false;
    }
    // Vector equality compares sizes too, so the unused tail must go before the comparison.
    recovered.resize(length);
    return recovered == signedData;
}

// The 15 fixed bytes followed by the 20-byte digest make 35 bytes. A failed digest gives an empty
// vector.
Bytes sha1DigestInfo(const std::string &message) {
    Bytes info{0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    std::array<uint8_t, 20> digest{};
    uint32_t length = digest.size();
    if (TS_Digest(digest.data(), &length, reinterpret_cast<const uint8_t *>(message.data()),
                  static_cast<uint32_t>(message.size()), CALG_SHA1) != TS_OK) {
        return {};
    }
    info.insert(info.end(), digest.begin(), digest.end());
    return info;
}

// Each step needs what the one before it produced, so a failed generation, signature or export
// ends this function; main still goes on to the file store.
void signatureRoad() {
    std::array<uint8_t, 24> publicRecord{}, privateRecord{};
    // The blobs only point into the arrays above, which must therefore outlive every call that
    // uses the key pair.
    DataBlob publicKey{24, publicRecord.data()}, privateKey{24, privateRecord.data()};
    if (!step("generate a signature key pair", TS_GenAsymmetricKey(kContainer, &publicKey, &privateKey, 1024, 0,
                                                                     AT_SIGNATURE))) {
        return;
    }
    const Bytes digestInfo = sha1DigestInfo("a document signed on a token behind a socket\n");
    // A 1024-bit RSA signature takes 1024 / 8 = 128 bytes.
    Bytes signature(128);
    uint32_t signatureLength = signature.size();
    if (!step("sign a SHA-1 DigestInfo", TS_AsymmetricSignData(&privateKey, digestInfo.data(),
                                                               static_cast<uint32_t>(digestInfo.size()),
                                                               signature.data(), &signatureLength, CALG_RSA_SIGN))) {
        return;
    }
    signature.resize(signatureLength);
    Bytes blob(148);
    DataBlob blobOut{148, blob.data()};
    if (!step("export the public key", TS_ExportPublicKey(&publicKey, &blobOut))) return;
    blob.resize(blobOut.length);
    const auto key = keyFromBlob(blob);
    // A null key stops the expression before opensslVerifies, so a blob that could not be read is
    // reported as a failed check.
    check("the signature verifies with OpenSSL on the exported key", key && opensslVerifies(key.get(), signature,
                                                                                              digestInfo));

    std::array<uint8_t, 24> found[4]{};
    DataBlob records[4] = {{24, found[0].data()}, {24, found[1].data()}, {24, found[2].data()}, {24, found[3].data()}};
    if (step("find the pair again by its container",
             TS_FindContainerAndKeypair(kContainer, &records[0], &records[1], &records[2], &records[3]))) {
        // Compares all 24 bytes of the first two records, public then private; the other two are
        // passed to the call but not looked at.
        check("the found pair is the generated one", found[0] == publicRecord && found[1] == privateRecord);
    }
}

void fileStoreRoad() {
    // 28 bytes of heading and 1500 of filler make 1528, which fits the 4096-byte buffer used for
    // the export.
    const std::string content = "-----certificate bytes-----\n" + std::string(1500, 'c');
    const auto *bytes = reinterpret_cast<const uint8_t *>(content.data());
    if (!step("import a file", TSCA_ImportFile(kLabel, kCategory, bytes, static_cast<uint32_t>(content.size())))) {
        return;
    }
    uint32_t count = 0;
    if (step("count the category's labels", TSCA_ReadLabelList(kCategory, nullptr, &count))) {
        // Room for 64 bytes per label, and for one label even when the count is 0, so data()
        // points at real memory. The zero fill gives strcmp a terminator if nothing was written.
        std::vector<uint8_t> list(64 * static_cast<size_t>(std::max<uint32_t>(count, 1)), 0);
        if (step("list the category's labels", TSCA_ReadLabelList(kCategory, list.data(), &count))) {
            check("the list holds the label alone",
                  count == 1 && std::strcmp(reinterpret_cast<const char *>(list.data()), kLabel) == 0);
        }
    }
    Bytes back(4096);
    uint32_t length = back.size();
    if (step("export the file", TSCA_ExportFile(kLabel, kCategory, back.data(), &length))) {
        back.resize(length);
        check("the exported file is the imported one", back == Bytes(content.begin(), content.end()));
    }
    step("delete the file", TSCA_DeleteFile(kLabel, kCategory));
    // The earlier export may have changed length, so it is set again to the buffer's present size.
    length = back.size();
    // Here success would be the failure: the step passes only with the label-not-found status.
    step("a deleted file is gone", TSCA_ExportFile(kLabel, kCategory, back.data(), &length), TS_E_LABEL_NOT_FOUND);
}

}  // namespace

int main() {
    // Without a formatted token and a login the later steps would mean little, so these two
    // failures end the program at once.
    if (!step("format the token", TSCA_Format(1, 1))) return 1;
    if (!step("log in with the user PIN", TSCA_Login(KESTRUNE_PIN_USER, "123456"))) return 1;
    signatureRoad();
    fileStoreRoad();
    step("log out", TSCA_Logout());
    std::printf("%s\n", gFailed ? "road FAILED" : "road passed");
    return gFailed ? 1 : 0;
}
