/*
 * rsa_crypt - encrypt a message for a container's exchange key pair and
 * decrypt it again with the private key on the token.
 *
 *   rsa_crypt CONTAINER MESSAGE      (the user PIN on standard input)
 *
 * Finds the exchange pair of CONTAINER (generating one if there is none),
 * exports its public key blob, turns it into the 516-byte RsaPublicKeyStruct
 * that TS_AsymmetricEncrypt takes (see kestrune.h, "Key layouts"), encrypts
 * MESSAGE (PKCS#1 v1.5, at most 117 bytes) and decrypts the result on the
 * token. `openssl pkeyutl -encrypt` makes ciphertexts the token decrypts too.
 */
#define _POSIX_C_SOURCE 200809L /* read_pin.h: sigaction */

#include <kestrune.h>
#include <kestrune_status.h>

#include <stdio.h>
#include <string.h>

#include "read_pin.h"

static int failed(const char *what, uint32_t status)
{
    fprintf(stderr, "rsa_crypt: %s: %s (0x%08X): %s\n", what, kestrune_status_name(status), (unsigned)status,
            kestrune_status_text(status));
    return 1;
}

/* The 516-byte structure from a 148-byte public key blob: bits, then the
 * modulus big-endian and right-aligned in 256 bytes, then the exponent. */
static void public_struct_from_blob(const uint8_t blob[KESTRUNE_PUBLIC_KEY_BLOB_SIZE],
                                    uint8_t key[KESTRUNE_RSA_PUBLIC_STRUCT_SIZE])
{
    memset(key, 0, KESTRUNE_RSA_PUBLIC_STRUCT_SIZE);
    key[0] = 0x00; key[1] = 0x04; /* 1024, little-endian */
    for (unsigned i = 0; i < 128; ++i) key[4 + 128 + i] = blob[20 + 127 - i];
    key[513] = 0x01; key[514] = 0x00; key[515] = 0x01; /* 65537 */
}

int main(int argc, char **argv)
{
    if (argc != 3 || strlen(argv[2]) == 0 || strlen(argv[2]) > 117) {
        fprintf(stderr, "usage: rsa_crypt CONTAINER MESSAGE (1 to 117 bytes), PIN on standard input\n");
        return 2;
    }
    char pin[64];
    if (read_pin(pin, sizeof pin) != 0) return 2;
    uint32_t status = TSCA_Login(KESTRUNE_PIN_USER, pin);
    wipe(pin, sizeof pin);
    if (status != TS_OK) return failed("login", status);

    uint8_t records[4][KESTRUNE_KEY_RECORD_SIZE];
    DataBlob signPublic = {sizeof records[0], records[0]}, signPrivate = {sizeof records[1], records[1]};
    DataBlob xchgPublic = {sizeof records[2], records[2]}, xchgPrivate = {sizeof records[3], records[3]};
    status = TS_FindContainerAndKeypair(argv[1], &signPublic, &signPrivate, &xchgPublic, &xchgPrivate);
    if (status == TS_E_CONTAINER_NOT_FOUND || (status == TS_OK && xchgPrivate.length == 0)) {
        xchgPublic.length = xchgPrivate.length = KESTRUNE_KEY_RECORD_SIZE;
        status = TS_GenAsymmetricKey(argv[1], &xchgPublic, &xchgPrivate, 1024, 0, AT_KEYEXCHANGE);
    }
    if (status != TS_OK) { TSCA_Logout(); return failed("finding the exchange key pair", status); }

    uint8_t blob[KESTRUNE_PUBLIC_KEY_BLOB_SIZE];
    DataBlob blobOut = {sizeof blob, blob};
    status = TS_ExportPublicKey(&xchgPublic, &blobOut);
    if (status != TS_OK) { TSCA_Logout(); return failed("exporting the public key", status); }
    uint8_t keyStruct[KESTRUNE_RSA_PUBLIC_STRUCT_SIZE];
    public_struct_from_blob(blob, keyStruct);
    DataBlob key = {sizeof keyStruct, keyStruct};

    uint8_t cipher[KESTRUNE_RSA_BLOCK_SIZE], plain[KESTRUNE_RSA_BLOCK_SIZE];
    uint32_t cipherLength = sizeof cipher, plainLength = sizeof plain;
    status = TS_AsymmetricEncrypt(&key, 0, 0, cipher, &cipherLength, (const uint8_t *)argv[2],
                                  (uint32_t)strlen(argv[2]), CALG_RSA_KEYX);
    if (status != TS_OK) { TSCA_Logout(); return failed("encrypting", status); }
    status = TS_AsymmetricDecrypt(&xchgPrivate, 0, 0, plain, &plainLength, cipher, cipherLength, CALG_RSA_KEYX);
    TSCA_Logout();
    if (status != TS_OK) return failed("decrypting", status);
    printf("ciphertext: %u bytes\n", (unsigned)cipherLength);
    printf("decrypted: %.*s\n", (int)plainLength, (const char *)plain);
    return 0;
}
