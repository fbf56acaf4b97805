/*
 * verify_signature - check a SHA-1 signature with a public key blob, on the
 * token's public-key operation; no login, no PIN.
 *
 *   verify_signature PUBLIC_KEY_BLOB FILE SIGNATURE
 *
 * PUBLIC_KEY_BLOB is the 148-byte blob that TS_ExportPublicKey writes
 * (`kestrune key export -f blob`, or `openssl rsa -pubout -outform MSBLOB`).
 * The signature is PKCS#1 v1.5 over SHA-1 (`kestrune sign -d sha1`, or
 * `openssl dgst -sha1 -sign`). TS_AsymmetricVerifySign returns the DigestInfo
 * that the signature carries; the signature is good if it is the one of FILE.
 * Exit status 0 good, 1 bad or failed, 2 usage.
 */
#include <kestrune.h>
#include <kestrune_status.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The whole of a small file into buffer[capacity]; -1 if it does not fit. */
static long read_file(const char *path, uint8_t *buffer, size_t capacity)
{
    FILE *file = fopen(path, "rb");
    if (!file) return -1;
    size_t length = fread(buffer, 1, capacity, file);
    int more = fgetc(file) != EOF;
    fclose(file);
    return more ? -1 : (long)length;
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: verify_signature PUBLIC_KEY_BLOB FILE SIGNATURE\n");
        return 2;
    }
    static uint8_t data[1 << 20];
    uint8_t blob[KESTRUNE_PUBLIC_KEY_BLOB_SIZE + 1], signature[KESTRUNE_RSA_BLOCK_SIZE + 1];
    long blobLength = read_file(argv[1], blob, sizeof blob);
    long dataLength = read_file(argv[2], data, sizeof data);
    long signatureLength = read_file(argv[3], signature, sizeof signature);
    if (blobLength != KESTRUNE_PUBLIC_KEY_BLOB_SIZE || dataLength < 0 || signatureLength != KESTRUNE_RSA_BLOCK_SIZE) {
        fprintf(stderr, "verify_signature: need a 148-byte blob, a file under 1 MiB and a 128-byte signature\n");
        return 2;
    }

    /* The 516-byte RsaPublicKeyStruct (kestrune.h, "Key layouts"). */
    uint8_t key[KESTRUNE_RSA_PUBLIC_STRUCT_SIZE] = {0x00, 0x04};
    for (unsigned i = 0; i < 128; ++i) key[4 + 128 + i] = blob[20 + 127 - i];
    key[513] = 0x01; key[515] = 0x01;
    DataBlob publicKey = {sizeof key, key};

    /* The DigestInfo a SHA-1 signature of FILE carries. */
    static const uint8_t sha1Prefix[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                           0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    uint8_t expected[35];
    uint32_t digestLength = KESTRUNE_SHA1_SIZE;
    memcpy(expected, sha1Prefix, sizeof sha1Prefix);
    uint32_t status = TS_Digest(expected + sizeof sha1Prefix, &digestLength, data, (uint32_t)dataLength, CALG_SHA1);
    if (status != TS_OK) {
        fprintf(stderr, "verify_signature: digest: %s\n", kestrune_status_text(status));
        return 1;
    }

    uint8_t carried[KESTRUNE_RSA_BLOCK_SIZE];
    uint32_t carriedLength = sizeof carried;
    status = TS_AsymmetricVerifySign(&publicKey, carried, &carriedLength, signature, KESTRUNE_RSA_BLOCK_SIZE,
                                     CALG_RSA_SIGN);
    if (status != TS_OK) {
        /* Bad padding: the signature is not of this key. */
        printf("signature does not match (%s)\n", kestrune_status_name(status));
        return 1;
    }
    if (carriedLength != sizeof expected || memcmp(carried, expected, sizeof expected) != 0) {
        printf("signature does not match\n");
        return 1;
    }
    printf("Verified OK\n");
    return 0;
}
