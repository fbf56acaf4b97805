/*
 * token_cipher - encrypt and decrypt a message with a cipher on the token.
 *
 *   token_cipher [MESSAGE]
 *
 * Has the token generate a 16-byte key, encrypts MESSAGE with the token's
 * block cipher (AES, algorithm KESTRUNE_CALG_TOKEN_BLOCK) and decrypts it
 * again, printing the ciphertext in hex. Ciphers need no login.
 *
 * Each call is one complete cipher operation with a zero IV in ECB mode: a
 * final step (third argument nonzero) pads (PKCS#7) when encrypting and
 * strips the padding when decrypting. Equal blocks give equal ciphertext, so
 * this suits keys and short secrets rather than bulk data.
 */
#include <kestrune.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>


#define KEY_LENGTH 16u
#define BLOCK 16u

/* Overwrite a secret in a way the compiler cannot drop as a dead store. */
static void wipe(void *secret, size_t size)
{
    volatile unsigned char *bytes = (volatile unsigned char *)secret;
    while (size--) *bytes++ = 0;
}

static int failed(const char *what, uint32_t status)
{
    fprintf(stderr, "token_cipher: %s failed: status 0x%08X\n", what, (unsigned)status);
    return 1;
}

int main(int argc, char **argv)
{
    const char *message = argc > 1 ? argv[1] : "a message for the token";
    const uint32_t message_length = (uint32_t)strlen(message);
    if (argc > 2 || message_length > 4096) {
        fputs("usage: token_cipher [MESSAGE]  (at most 4096 bytes)\n", stderr);
        return 2;
    }

    uint8_t key_bytes[KEY_LENGTH];
    DataBlob key = {sizeof key_bytes, key_bytes};
    uint32_t status = TS_GenSymmetricKey(0, &key, KEY_LENGTH);
    if (status != TS_OK) return failed("TS_GenSymmetricKey", status);

    /* Padding adds up to one block. */
    const uint32_t capacity = message_length + BLOCK;
    uint8_t *ciphertext = malloc(capacity);
    uint8_t *plaintext = malloc(capacity);
    int result = 1;
    uint32_t ciphertext_length = capacity;
    uint32_t plaintext_length = capacity;
    if (!ciphertext || !plaintext) {
        fputs("token_cipher: out of memory\n", stderr);
    } else if ((status = TS_SymmetricEncrypt(&key, NULL, 1, (const uint8_t *)message, message_length, ciphertext,
                                             &ciphertext_length, KESTRUNE_CALG_TOKEN_BLOCK, 0)) != TS_OK) {
        failed("TS_SymmetricEncrypt", status);
    } else if ((status = TS_SymmetryDecrypt(&key, NULL, 1, ciphertext, ciphertext_length, plaintext,
                                            &plaintext_length, KESTRUNE_CALG_TOKEN_BLOCK, 0)) != TS_OK) {
        failed("TS_SymmetryDecrypt", status);
    } else if (plaintext_length != message_length || memcmp(plaintext, message, message_length) != 0) {
        fputs("token_cipher: decryption did not give the message back\n", stderr);
    } else {
        printf("ciphertext (%u bytes): ", (unsigned)ciphertext_length);
        for (uint32_t i = 0; i < ciphertext_length; ++i) printf("%02x", ciphertext[i]);
        printf("\ndecrypted: %.*s\n", (int)plaintext_length, (const char *)plaintext);
        result = 0;
    }
    wipe(key_bytes, sizeof key_bytes);
    if (plaintext) wipe(plaintext, capacity);
    free(plaintext);
    free(ciphertext);
    return result;
}
