/*
 * sign_file - sign a file with a key on the token.
 *
 *   sign_file CONTAINER FILE SIGNATURE PUBLIC_KEY_PEM  < pin
 *
 * Logs in with the user PIN (first line of standard input), finds the
 * signature key pair of CONTAINER or generates one, signs the SHA-256 digest
 * of FILE on the token (RSA PKCS#1 v1.5), and writes the 128-byte signature
 * to SIGNATURE and the public key to PUBLIC_KEY_PEM. Check it with
 *
 *   openssl dgst -sha256 -verify PUBLIC_KEY_PEM -signature SIGNATURE FILE
 */
/* read_pin.h uses sigaction, which strict C leaves to POSIX. */
#define _POSIX_C_SOURCE 200809L

#include <kestrune.h>

#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <stdio.h>
#include <string.h>

#include "read_pin.h"

/* DER prefix of a SHA-256 DigestInfo; the 32 digest bytes follow. The token
 * pads and signs whatever it is given, so the caller says which digest. */
static const uint8_t kSha256DigestInfo[19] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                              0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

static int failed(const char *what, uint32_t status)
{
    fprintf(stderr, "sign_file: %s failed: status 0x%08X\n", what, (unsigned)status);
    return 1;
}

/* The SHA-256 DigestInfo of the file at `path` into info[51]. */
static int digest_file(const char *path, uint8_t info[51])
{
    FILE *file = fopen(path, "rb");
    if (!file) {
        perror(path);
        return -1;
    }
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    int ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), NULL);
    uint8_t chunk[4096];
    size_t n;
    while (ok && (n = fread(chunk, 1, sizeof chunk, file)) > 0) ok = EVP_DigestUpdate(ctx, chunk, n);
    ok = ok && !ferror(file);
    memcpy(info, kSha256DigestInfo, sizeof kSha256DigestInfo);
    unsigned int length = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, info + sizeof kSha256DigestInfo, &length) && length == 32;
    EVP_MD_CTX_free(ctx);
    fclose(file);
    if (!ok) fprintf(stderr, "sign_file: cannot digest %s\n", path);
    return ok ? 0 : -1;
}

/* The container's signature pair, generated on the token if it has none. */
static uint32_t signature_pair(const char *container, KeyRecord *public_key, KeyRecord *private_key)
{
    KeyRecord unused[2];
    DataBlob pub = {sizeof *public_key, (uint8_t *)public_key};
    DataBlob pri = {sizeof *private_key, (uint8_t *)private_key};
    DataBlob xpub = {sizeof unused[0], (uint8_t *)&unused[0]};
    DataBlob xpri = {sizeof unused[1], (uint8_t *)&unused[1]};
    uint32_t status = TS_FindContainerAndKeypair(container, &pub, &pri, &xpub, &xpri);
    if (status == TS_OK && pub.length == KESTRUNE_KEY_RECORD_SIZE && pri.length == KESTRUNE_KEY_RECORD_SIZE)
        return TS_OK;
    if (status != TS_OK && status != TS_E_CONTAINER_NOT_FOUND) return status;
    pub.length = pri.length = KESTRUNE_KEY_RECORD_SIZE;
    return TS_GenAsymmetricKey(container, &pub, &pri, 1024, 0, AT_SIGNATURE);
}

/* Write a public key blob (as TS_ExportPublicKey gives it) as a PEM
 * SubjectPublicKeyInfo. OpenSSL reads the blob format as "MSBLOB". */
static int write_public_pem(const uint8_t *blob, size_t length, const char *path)
{
    EVP_PKEY *key = NULL;
    OSSL_DECODER_CTX *decoder =
        OSSL_DECODER_CTX_new_for_pkey(&key, "MSBLOB", NULL, "RSA", EVP_PKEY_PUBLIC_KEY, NULL, NULL);
    int ok = decoder && OSSL_DECODER_from_data(decoder, &blob, &length) && key;
    OSSL_DECODER_CTX_free(decoder);
    FILE *out = ok ? fopen(path, "w") : NULL;
    ok = out && PEM_write_PUBKEY(out, key);
    if (out && fclose(out) != 0) ok = 0;
    EVP_PKEY_free(key);
    if (!ok) fprintf(stderr, "sign_file: cannot write the public key to %s\n", path);
    return ok ? 0 : -1;
}

static int write_file(const char *path, const uint8_t *bytes, size_t length)
{
    FILE *out = fopen(path, "wb");
    int ok = out && fwrite(bytes, 1, length, out) == length;
    if (out && fclose(out) != 0) ok = 0;
    if (!ok) perror(path);
    return ok ? 0 : -1;
}

int main(int argc, char **argv)
{
    if (argc != 5) {
        fputs("usage: sign_file CONTAINER FILE SIGNATURE PUBLIC_KEY_PEM  (PIN on standard input)\n", stderr);
        return 2;
    }
    const char *container = argv[1];

    uint8_t info[51];
    if (digest_file(argv[2], info) != 0) return 1;

    char pin[KESTRUNE_PIN_CACHE_SIZE + 2];
    if (read_pin(pin, sizeof pin) != 0) {
        fputs("sign_file: no PIN on standard input\n", stderr);
        return 2;
    }
    uint32_t status = TSCA_Login(KESTRUNE_PIN_USER, pin);
    wipe(pin, sizeof pin);
    if (TS_IS_PIN_INCORRECT(status)) {
        fprintf(stderr, "sign_file: wrong PIN, %u tries left\n", (unsigned)TS_PIN_TRIES_LEFT(status));
        return 1;
    }
    if (status != TS_OK) return failed("TSCA_Login", status);

    int result = 1;
    KeyRecord public_key, private_key;
    uint8_t signature[KESTRUNE_RSA_BLOCK_SIZE];
    uint32_t signature_length = sizeof signature;
    uint8_t blob[KESTRUNE_PUBLIC_KEY_BLOB_SIZE];
    DataBlob public_record = {sizeof public_key, (uint8_t *)&public_key};
    DataBlob private_record = {sizeof private_key, (uint8_t *)&private_key};
    DataBlob public_blob = {sizeof blob, blob};

    if ((status = signature_pair(container, &public_key, &private_key)) != TS_OK) {
        failed("finding or generating the signature key pair", status);
    } else if ((status = TS_AsymmetricSignData(&private_record, info, sizeof info, signature, &signature_length,
                                               CALG_RSA_SIGN)) != TS_OK) {
        failed("TS_AsymmetricSignData", status);
    } else if ((status = TS_ExportPublicKey(&public_record, &public_blob)) != TS_OK) {
        failed("TS_ExportPublicKey", status);
    } else if (write_file(argv[3], signature, signature_length) == 0 &&
               write_public_pem(blob, public_blob.length, argv[4]) == 0) {
        printf("signed %s with the signature key of container %s\n", argv[2], container);
        result = 0;
    }
    (void)TSCA_Logout();
    return result;
}
