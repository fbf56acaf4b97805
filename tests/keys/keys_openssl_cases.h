// The OpenSSL interoperability cases, written once and run on every device
// that computes real RSA. The including file defines the fixture
// `OpenSslInterop` with a member `tool` (an OpenSslTool on a folder of the
// test's own) and prepares a token on which keys can be generated and used.
#pragma once

#include <kestrune.h>

#include "keys_openssl_tool.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace kestrune::testing::openssl_cases {

// `blob` points into the record's own `bytes`, so the object has to stay where it was built.
// Deleting the copy operations also rules out moves; a copied blob would still refer to its
// source.
struct Record {
    std::array<uint8_t, 24> bytes{};
    DataBlob blob{24, bytes.data()};
    Record() = default;
    Record(const Record &) = delete;
    Record &operator=(const Record &) = delete;
};

// Exports the public key of `record` and has OpenSSL turn the blob into PEM.
inline void exportForOpenSsl(const OpenSslTool &tool, DataBlob &record, const std::string &pemName) {
    // 148 bytes is the Microsoft public key blob of a 1024-bit key: an 8-byte header, 12 bytes of
    // RSA parameters and a 128-byte modulus. Another key size needs another length here.
    Bytes blob(148);
    DataBlob out{148, blob.data()};
    ASSERT_EQ(TS_ExportPublicKey(&record, &out), TS_OK);
    ASSERT_EQ(out.length, 148u);
    tool.write("exported.blob", blob);
    ASSERT_EQ(tool.run("rsa -pubin -inform MSBLOB -in {exported.blob} -pubout -out {" + pemName + "}"), 0);
}

// Returns a value, so it uses EXPECT: the ASSERT macros need a void function. `digestInfo` has to
// be a finished DigestInfo, not a message. `length` goes in as capacity and comes back as the
// signature's size, 128 bytes for a 1024-bit modulus.
inline Bytes signOnToken(DataBlob &privateRecord, const Bytes &digestInfo) {
    Bytes signature(128);
    uint32_t length = 128;
    EXPECT_EQ(TS_AsymmetricSignData(&privateRecord, digestInfo.data(), static_cast<uint32_t>(digestInfo.size()),
                                    signature.data(), &length, CALG_RSA_SIGN),
              TS_OK);
    EXPECT_EQ(length, 128u);
    signature.resize(length);
    return signature;
}

}  // namespace kestrune::testing::openssl_cases

namespace {

using kestrune::testing::Bytes;
using kestrune::testing::sha1DigestInfo;
using kestrune::testing::openssl_cases::exportForOpenSsl;
using kestrune::testing::openssl_cases::Record;
using kestrune::testing::openssl_cases::signOnToken;

TEST_F(OpenSslInterop, TokenKeyExportReadsInOpenSslAndItsSignatureVerifies) {
    Record pub, pri;
    ASSERT_EQ(TS_GenAsymmetricKey("generated", &pub.blob, &pri.blob, 1024, 0, AT_SIGNATURE), TS_OK);
    exportForOpenSsl(tool, pub.blob, "token-pub.pem");

    std::string text;
    ASSERT_EQ(tool.run("rsa -pubin -in {token-pub.pem} -noout -text", &text), 0);
    EXPECT_NE(text.find("1024 bit"), std::string::npos) << text;
    EXPECT_NE(text.find("Exponent: 65537"), std::string::npos) << text;

    // The token signs a DigestInfo of 15 prefix bytes and a 20-byte digest, while OpenSSL hashes
    // message.txt itself. Verification succeeds when both arrive at the same 35 bytes under the
    // exported key.
    const std::string message = "a document signed on the token";
    tool.write("message.txt", message);
    tool.write("message.sig", signOnToken(pri.blob, sha1DigestInfo(message)));
    std::string verdict;
    ASSERT_EQ(tool.run("dgst -sha1 -verify {token-pub.pem} -signature {message.sig} {message.txt}", &verdict), 0);
    EXPECT_NE(verdict.find("Verified OK"), std::string::npos) << verdict;
}

TEST_F(OpenSslInterop, OpenSslPrivateKeyBlobImportsAndSigns) {
    tool.makeKey();
    Bytes keyBlob = tool.read("key.blob");
    // 596 is 20 header bytes, the 128-byte modulus, five 64-byte numbers (primes and CRT values)
    // and the 128-byte private exponent; `makeKey` checks the file for this size.
    DataBlob blob{596, keyBlob.data()};
    Record pub, pri;
    ASSERT_EQ(TS_ImportPrivateKey("imported", &blob, AT_SIGNATURE, &pub.blob, &pri.blob), TS_OK);

    exportForOpenSsl(tool, pub.blob, "token-pub.pem");
    const std::string modulus = tool.modulusOf("-in {key.pem}");
    // `modulusOf` gives an empty string when it finds no modulus, and two empty strings would
    // compare equal, so the length is checked as well. 128 bytes print as 256 hex digits.
    EXPECT_EQ(modulus.size(), 256u);
    EXPECT_EQ(tool.modulusOf("-pubin -in {token-pub.pem}"), modulus) << "the token holds OpenSSL's key";

    const Bytes digestInfo = sha1DigestInfo("signed with an imported key");
    tool.write("digestinfo.bin", digestInfo);
    tool.write("digestinfo.sig", signOnToken(pri.blob, digestInfo));
    std::string verdict;
    // Verifies with openssl-pub.pem, derived from key.pem, so the token's export plays no part.
    // Without a digest option pkeyutl takes its input as it is, hence a file with the DigestInfo.
    ASSERT_EQ(tool.run("pkeyutl -verify -pubin -inkey {openssl-pub.pem} -in {digestinfo.bin} -sigfile "
                       "{digestinfo.sig}",
                       &verdict),
              0);
    EXPECT_NE(verdict.find("Signature Verified Successfully"), std::string::npos) << verdict;
}

TEST_F(OpenSslInterop, TokenDecryptsWhatOpenSslEncryptsForTheExportedKey) {
    tool.makeKey();
    Bytes keyBlob = tool.read("key.blob");
    DataBlob blob{596, keyBlob.data()};
    Record pub, pri;
    ASSERT_EQ(TS_ImportPrivateKey("exchange", &blob, AT_KEYEXCHANGE, &pub.blob, &pri.blob), TS_OK);
    exportForOpenSsl(tool, pub.blob, "token-pub.pem");

    const std::string secret = "sixteen byte key";
    tool.write("secret.bin", secret);
    ASSERT_EQ(tool.run("pkeyutl -encrypt -pubin -inkey {token-pub.pem} -in {secret.bin} -out {secret.enc}"), 0);
    Bytes cipher = tool.read("secret.enc");
    ASSERT_EQ(cipher.size(), 128u);

    Bytes plain(128);
    uint32_t length = 128;
    ASSERT_EQ(TS_AsymmetricDecrypt(&pri.blob, 0, 0, plain.data(), &length, cipher.data(), 128, CALG_RSA_KEYX), TS_OK);
    // Checked before the string is built, since a larger length would run the iterator past the
    // buffer. Padding takes at least 11 of the 128 bytes; this secret needs 16.
    ASSERT_LE(length, 128u);
    EXPECT_EQ(std::string(plain.begin(), plain.begin() + length), secret);
}

TEST_F(OpenSslInterop, PublicKeyOperationsMatchOpenSslsPrivateKey) {
    tool.makeKey();
    const std::string modulus = tool.modulusOf("-in {key.pem}");
    ASSERT_EQ(modulus.size(), 256u);
    Bytes key = kestrune::testing::rsaPublicStruct(modulus);
    // 516 is 4 bytes of bit count and two 256-byte fields, modulus and exponent. The modulus is
    // right-aligned, so it starts at 4 + 256 - 128 = 132.
    DataBlob publicKey{516, key.data()};

    const std::string secret = "for OpenSSL's eyes";
    Bytes cipher(128);
    uint32_t length = 128;
    ASSERT_EQ(TS_AsymmetricEncrypt(&publicKey, 0, 0, cipher.data(), &length,
                                   reinterpret_cast<const uint8_t *>(secret.data()),
                                   static_cast<uint32_t>(secret.size()), CALG_RSA_KEYX),
              TS_OK);
    ASSERT_EQ(length, 128u);
    tool.write("public.enc", cipher);
    ASSERT_EQ(tool.run("pkeyutl -decrypt -inkey {key.pem} -in {public.enc} -out {public.dec}"), 0);
    const Bytes decrypted = tool.read("public.dec");
    EXPECT_EQ(std::string(decrypted.begin(), decrypted.end()), secret);

    const Bytes digestInfo = sha1DigestInfo("signed by OpenSSL");
    tool.write("openssl.in", digestInfo);
    ASSERT_EQ(tool.run("pkeyutl -sign -inkey {key.pem} -in {openssl.in} -out {openssl.sig}"), 0);
    Bytes signature = tool.read("openssl.sig");
    Bytes carried(128);
    length = 128;
    ASSERT_EQ(TS_AsymmetricVerifySign(&publicKey, carried.data(), &length, signature.data(),
                                      static_cast<uint32_t>(signature.size()), CALG_RSA_SIGN),
              TS_OK);
    ASSERT_LE(length, 128u);
    // Cuts the buffer from 128 bytes to the recovered 35, as vector equality compares sizes too.
    // The call is not given the expected DigestInfo, so this comparison completes the
    // verification.
    carried.resize(length);
    EXPECT_EQ(carried, digestInfo) << "verification hands back the DigestInfo that OpenSSL signed";
}

}  // namespace
