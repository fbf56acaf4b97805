/*
 * kestrune.h - the callers' interface to a cryptographic token.
 *
 * Every function returns a 32-bit status: 0 on success, one of the TS_E_*
 * codes below, or a device library status passed through unchanged (see
 * ksv_api.h), as each function's comment says. Among those, a storage fault
 * under the token has a status of its own (KSV_E_DISK_FULL, KSV_E_READ_ONLY,
 * KSV_E_IO_ERROR), apart from the token's own lack of room (KSV_E_NO_ROOM). No function throws, keeps a device connection between calls,
 * or writes past a capacity that the caller gave.
 *
 * Buffer rules shared by every function:
 *  - Input DataBlob: `length` is the byte count, `data` the bytes.
 *  - Output DataBlob (or pointer plus u32 length by reference): on entry the
 *    length is the capacity in bytes, on success the number of bytes written.
 *  - A null data pointer is a size query: the function stores the length the
 *    result would have and returns 0.
 *  - A capacity below the result gives TS_E_BUFFER_TOO_SMALL (TS_E_BAD_LENGTH
 *    for the property queries) and nothing is written. TSCA_ExportFile and
 *    TSCA_ReadLabelList then still store the length (the count) needed.
 *  - Exceptions: TS_GenRandom takes no size query; the RSA operations and the
 *    symmetric ciphers leave the output's capacity to the device library,
 *    whose refusal comes back as described under each of them.
 *
 * Threads: every function may be called from any thread.
 *
 * Names kept as spelled: TS_SymmetryDecrypt (not "SymmetricDecrypt"),
 * TSCA_UnLock (capital L), TS_FindContainerAndKeypair (lower-case "pair"),
 * TS_SetPVKEnabelData and TS_IsPVKEnabeled ("Enabel", "Enabeled") and
 * TS_DisabelPVK ("Disabel", beside a correctly spelled TS_EnablePVK) are the
 * names existing callers link against, typos included; they stay as they are.
 * kestrune_status.h gives each status's name and a line of text.
 */
#ifndef KESTRUNE_H
#define KESTRUNE_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define KESTRUNE_CALL __stdcall
#else
#define KESTRUNE_CALL
#endif

#if defined(_WIN32)
#if defined(KESTRUNE_BUILDING)
#define KESTRUNE_API __declspec(dllexport)
#else
#define KESTRUNE_API
#endif
#else
#define KESTRUNE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Records ------------------------------------------------------------ */

/* A caller's buffer: a byte count (or capacity) and the bytes. */
typedef struct DataBlob {
    uint32_t length;
    uint8_t *data;
} DataBlob;

/* The 24-byte record by which callers hold an RSA key. Kept in a DataBlob
 * whose length is KESTRUNE_KEY_RECORD_SIZE; a destroyed record has length 0. */
typedef struct KeyRecord {
    uint32_t algId;         /* CALG_RSA_KEYX or CALG_RSA_SIGN; 0 once destroyed */
    uint32_t bitLength;     /* 1024 for token keys */
    uint32_t isPublic;      /* 1 public, 0 private */
    uint32_t onDevice;      /* 1 token key (objectId valid), 0 software key */
    uint32_t objectId;      /* first four id bytes of the key object's path */
    uint32_t softKeyHandle; /* software keys: handle in the software key table */
} KeyRecord;

/* The path by which the device library names a token object. */
typedef struct ObjectPath {
    uint8_t idBytes[16];
    uint32_t level; /* 2 application, 4 key or data object */
} ObjectPath;

/* ---- Key layouts ---------------------------------------------------------
 *
 * Public key blob (KESTRUNE_PUBLIC_KEY_BLOB_SIZE, 148 bytes): what
 * TS_ExportPublicKey writes and TS_ImportPublicKey reads; the Windows
 * PUBLICKEYBLOB of a 1024-bit RSA key (`openssl rsa -pubin -inform MSBLOB`
 * reads it). u32 fields are little-endian.
 *   offset  width  field
 *        0      1  blob type: 6 (public key)
 *        1      1  version: 2
 *        2      2  reserved: 0
 *        4      4  algorithm: CALG_RSA_KEYX or CALG_RSA_SIGN
 *        8      4  magic: 0x31415352 ("RSA1")
 *       12      4  bit length: 1024
 *       16      4  public exponent: 65537
 *       20    128  modulus, little-endian (least significant byte first)
 *
 * RsaPublicKeyStruct (KESTRUNE_RSA_PUBLIC_STRUCT_SIZE, 516 bytes): the key
 * argument of TS_AsymmetricEncrypt and TS_AsymmetricVerifySign, and the
 * public half that TSCA_GenRsaKeyPair writes. Numbers are big-endian and
 * right-aligned in their 256-byte fields, with leading zero bytes.
 *   offset  width  field
 *        0      4  bits: 1024, u32 little-endian
 *        4    256  modulus: a 1024-bit key's 128 bytes at offsets 132 to 259
 *      260    256  public exponent: 65537 is 00 01 00 01 at offsets 512 to 515
 * From a public key blob: bits = 1024, modulus = the blob's 128 modulus bytes
 * in reverse order, exponent = 65537.
 */

/* ---- Sizes -------------------------------------------------------------- */

#define KESTRUNE_KEY_RECORD_SIZE 24u
#define KESTRUNE_PUBLIC_KEY_BLOB_SIZE 148u
#define KESTRUNE_PRIVATE_KEY_BLOB_SIZE 596u
#define KESTRUNE_RSA_PUBLIC_STRUCT_SIZE 516u
#define KESTRUNE_RSA_PRIVATE_STRUCT_SIZE 1412u
#define KESTRUNE_RSA_BLOCK_SIZE 128u
#define KESTRUNE_SYMMETRIC_BLOB_HEADER_SIZE 12u
#define KESTRUNE_MAX_SYMMETRIC_KEY 48u
#define KESTRUNE_MAX_RANDOM 16u
#define KESTRUNE_MAX_LABEL 63u
#define KESTRUNE_LABEL_LIST_BYTES_PER_LABEL 64u
#define KESTRUNE_CATEGORY_COUNT 4u
#define KESTRUNE_SLOTS_PER_CATEGORY 10u
#define KESTRUNE_MD5_SIZE 16u
#define KESTRUNE_SHA1_SIZE 20u
#define KESTRUNE_PIN_CACHE_SIZE 16u

/* ---- Status codes ------------------------------------------------------- */

#define TS_OK 0x00000000u
/* Arguments */
#define TS_E_INVALID_PARAM 0xE0010901u
#define TS_E_BUFFER_TOO_SMALL 0xE0010903u
#define TS_E_BAD_LENGTH 0xE0010904u
/* Device */
#define TS_E_DEVICE_FAILED 0xE0010902u
#define TS_E_NOT_SUPPORTED 0xE001090Bu
/* File store and containers */
#define TS_E_CATEGORY_FULL 0xE0010905u
#define TS_E_LABEL_NOT_FOUND 0xE0010906u
#define TS_E_CONTAINER_NOT_FOUND 0xE0010908u
/* Crypto */
#define TS_E_CRYPTO_FAILED 0xE0010909u
#define TS_E_KEY_SIZE 0xE001090Cu
/* Login */
#define TS_E_NOT_LOGGED_IN 0xE001090Au
#define TS_E_PIN_INCORRECT 0xE00109C0u /* | tries left in the low four bits */
#define TS_E_PIN_INCORRECT_MASK 0xFFFFFFF0u

/* True if `status` reports a refused PIN; TS_PIN_TRIES_LEFT gives the tries. */
#define TS_IS_PIN_INCORRECT(status) (((status) & TS_E_PIN_INCORRECT_MASK) == TS_E_PIN_INCORRECT)
#define TS_PIN_TRIES_LEFT(status) ((status) & 0xFu)

/* ---- Algorithm identifiers, key specs, properties ----------------------- */

#define CALG_MD5 0x8003u
#define CALG_SHA1 0x8004u
#define CALG_RSA_SIGN 0x2400u
#define CALG_RSA_KEYX 0xA400u
#define CALG_3DES 0x6603u
#define CALG_RC4 0x6801u
#define KESTRUNE_CALG_TOKEN_BLOCK 9u            /* block cipher computed on the token */
#define KESTRUNE_CALG_TOKEN_BLOCK2 0x6614u      /* second token block cipher */

#define AT_KEYEXCHANGE 1u
#define AT_SIGNATURE 2u

#define KP_PADDING 3u
#define KP_MODE 4u
#define HP_HASHSIZE 4u
#define KP_PERMISSIONS 6u
#define KP_ALGID 7u
#define KP_BLOCKLEN 8u
#define KP_KEYLEN 9u

#define PKCS5_PADDING 1u
#define CRYPT_MODE_ECB 2u
#define CRYPT_ENCRYPT 1u
#define CRYPT_DECRYPT 2u

/* PIN selectors */
#define KESTRUNE_PIN_ADMIN 0u
#define KESTRUNE_PIN_USER 1u

/* Device status kinds for TSCA_GetDeviceStatus */
#define KESTRUNE_STATUS_MEMORY 1u     /* 1 if the status memory's byte 0 is 0 */
#define KESTRUNE_STATUS_USER_PIN 2u   /* 1 unless the user PIN is blocked */
#define KESTRUNE_STATUS_PIN_TRIES 3u  /* user PIN tries left */
#define KESTRUNE_STATUS_FREE_SPACE 4u /* free token storage in bytes */

/* ---- Administration ----------------------------------------------------- */

/* TSCA_Format: wipe the token and create the application "Tarnsley" with the
 * default PIN for both PINs. Both arguments must be nonzero (else
 * TS_E_INVALID_PARAM). Returns 0, TS_E_INVALID_PARAM (also: a malformed
 * KESTRUNE_DEFAULT_PIN), TS_E_DEVICE_FAILED, or a connect status. */
KESTRUNE_API uint32_t KESTRUNE_CALL TSCA_Format(uint32_t confirm1, uint32_t confirm2);

/* TSCA_Login: present `pin` (NUL-terminated, at most 16 bytes) under selector
 * `pinType` (0 administrator, 1 user) and cache it for TSCA_SetPin. Returns 0,
 * TS_E_INVALID_PARAM, TS_E_BAD_LENGTH (PIN over 16 bytes),
 * TS_E_PIN_INCORRECT|tries, TS_E_DEVICE_FAILED, or a connect status. */
KESTRUNE_API uint32_t KESTRUNE_CALL TSCA_Login(uint32_t pinType, const char *pin);

/* TSCA_Logout: end the token login and forget the cached PIN. Returns 0,
 * TS_E_DEVICE_FAILED (cache kept), or a connect status. */
KESTRUNE_API uint32_t KESTRUNE_CALL TSCA_Logout(void);

/* TSCA_SetPin: change PIN `pinType` to `newPin` (NUL-terminated, at most 16
 * bytes, as TSCA_Login takes), presenting the PIN cached by the last login as
 * the current one. Returns 0, TS_E_NOT_LOGGED_IN, TS_E_INVALID_PARAM,
 * TS_E_BAD_LENGTH (new PIN over 16 bytes), TS_E_PIN_INCORRECT|tries,
 * TS_E_DEVICE_FAILED, or a connect status. */
KESTRUNE_API uint32_t KESTRUNE_CALL TSCA_SetPin(uint32_t pinType, const char *newPin);

/* TSCA_UnLock: reload the user PIN with the default PIN, authorised by the
 * administrator PIN `unlockPin` of `unlockPinLength` bytes. Returns 0,
 * TS_E_BUFFER_TOO_SMALL (null PIN), TS_E_PIN_INCORRECT (empty PIN),
 * TS_E_INVALID_PARAM (a malformed KESTRUNE_DEFAULT_PIN), or the device status
 * unchanged. */
KESTRUNE_API uint32_t KESTRUNE_CALL TSCA_UnLock(const char *unlockPin, uint32_t unlockPinLength);

/* TS_SetPVKEnabelData: change the user PIN from `oldPin` to `newPin` (each at
 * most 15 bytes; the PIN ends at its first zero byte). Returns 0,
 * TS_E_INVALID_PARAM, TS_E_BAD_LENGTH, TS_E_PIN_INCORRECT|tries, or the
 * device status unchanged. */
KESTRUNE_API uint32_t KESTRUNE_CALL TS_SetPVKEnabelData(uint32_t reserved1, const DataBlob *oldPin,
                                                       const DataBlob *newPin, uint32_t reserved2);

/* TS_EnablePVK: does nothing; returns 0. */
KESTRUNE_API uint32_t KESTRUNE_CALL TS_EnablePVK(uint32_t reserved1, uint32_t reserved2, uint32_t reserved3);

/* TS_DisabelPVK: does nothing; returns 0. */
KESTRUNE_API uint32_t KESTRUNE_CALL TS_DisabelPVK(uint32_t reserved);

/* TS_IsPVKEnabeled: does nothing; returns 0. */
KESTRUNE_API uint32_t KESTRUNE_CALL TS_IsPVKEnabeled(void);

/* TSCA_GetDeviceStatus: store in *value the answer for `statusKind` (1 to 4,
 * KESTRUNE_STATUS_*). *value is written only on success; for kind 2, a flag
 * word the device cannot read is answered with the device's status, never
 * with "usable". Returns 0,
 * TS_E_INVALID_PARAM, TS_E_BUFFER_TOO_SMALL (status memory unavailable or
 * busy for more than a second), TS_E_DEVICE_FAILED, or a device status. */
KESTRUNE_API uint32_t KESTRUNE_CALL TSCA_GetDeviceStatus(uint32_t statusKind, uint32_t *value);

/* ---- Random bytes ------------------------------------------------------- */

/* TS_GenRandom: fill random->data with random->length bytes from the token;
 * the length is left as it was. At most 16 bytes (KESTRUNE_MAX_RANDOM) a
 * call: a length of 0 or over 16 is refused with TS_E_BAD_LENGTH, before the
 * data pointer is looked at; ask for more in several calls. A null data
 * pointer is refused (TS_E_INVALID_PARAM), not a size query. Returns 0,
 * TS_E_INVALID_PARAM, TS_E_BAD_LENGTH, TS_E_DEVICE_FAILED, or a connect
 * status. */
KESTRUNE_API uint32_t KESTRUNE_CALL TS_GenRandom(DataBlob *random);

/* ---- Containers --------------------------------------------------------- */

/* TS_CreateContainer: create the container `name` (NUL-terminated). Returns 0,
 * TS_E_INVALID_PARAM (null name), or the device status (a duplicate name is
 * the device's to refuse). */
KESTRUNE_API uint32_t KESTRUNE_CALL TS_CreateContainer(const char *name);

/* TS_FindContainerAndKeypair: find container `name` and write a 24-byte key
 * record for each key it holds: signature public, signature private, exchange
 * public, exchange private. A missing key gets length 0; a null data pointer
 * gets length 24 (size query). Returns 0, TS_E_INVALID_PARAM,
 * TS_E_CONTAINER_NOT_FOUND, TS_E_BUFFER_TOO_SMALL (earlier outputs written),
 * TS_E_DEVICE_FAILED, or a connect status. */
KESTRUNE_API uint32_t KESTRUNE_CALL TS_FindContainerAndKeypair(const char *name, DataBlob *signPublic,
                                                              DataBlob *signPrivate, DataBlob *exchangePublic,
                                                              DataBlob *exchangePrivate);

/* TS_DestroyContainer: destroy container `name` and its keys. Returns 0,
 * TS_E_INVALID_PARAM, TS_E_CONTAINER_NOT_FOUND, TS_E_DEVICE_FAILED, or a
 * device status. */
KESTRUNE_API uint32_t KESTRUNE_CALL TS_DestroyContainer(const char *name);

/* ---- Asymmetric keys ---------------------------------------------------- */

/* TS_GenAsymmetricKey: generate a 1024-bit RSA pair of `keySpec` (1 exchange,
 * 2 signature) in container `name`, creating it if missing; write the two key
 * records (24 bytes each). 1024 bits only: a `bitLength` other than 1024 is
 * refused with TS_E_INVALID_PARAM before anything else, the size query
 * included. A keySpec other than 1 or 2 is refused with TS_E_INVALID_PARAM
 * only once the container exists: a container the call created stays. A pair
 * of that keySpec already in the container is replaced, without a question:
 * its keys are gone (ask first, as the kestrune tool does). A null data
 * pointer is a size query. Returns 0,
 * TS_E_INVALID_PARAM, TS_E_BUFFER_TOO_SMALL, TS_E_DEVICE_FAILED, or a device
 * status. */
KESTRUNE_API uint32_t KESTRUNE_CALL TS_GenAsymmetricKey(const char *name, DataBlob *publicKey, DataBlob *privateKey,
                                                       uint32_t bitLength, uint32_t reserved, uint32_t keySpec);

/* TS_ImportPublicKey: register a public key blob (PUBLICKEYBLOB) in the
 * software key table and write its 24-byte record. Touches no token. A null
 * record data pointer is a size query. Keys always have the public exponent
 * 65537: a blob whose pubexp is another number is refused with
 * TS_E_INVALID_PARAM. Returns 0, TS_E_INVALID_PARAM, TS_E_BAD_LENGTH (a blob shorter than its header or than the modulus its
 * header announces, or a bit length that is 0, not a whole number of bytes
 * or over 2048), or
 * TS_E_BUFFER_TOO_SMALL (also: the software key table is full). */
KESTRUNE_API uint32_t KESTRUNE_CALL TS_ImportPublicKey(const DataBlob *blob, uint32_t keySpec, DataBlob *publicKey);

/* TS_ImportPrivateKey: write a 596-byte private key blob (PRIVATEKEYBLOB) into
 * container `name` as a pair of `keySpec`, fill the two key records and set
 * both records' lengths to 24. A null data pointer in either record is a
 * size query (both lengths 24, status 0), answered before the blob is looked
 * at. A blob whose pubexp is not 65537 is refused with TS_E_INVALID_PARAM
 * before the token is touched. Returns 0, TS_E_INVALID_PARAM, TS_E_BAD_LENGTH, TS_E_BUFFER_TOO_SMALL,
 * TS_E_DEVICE_FAILED, or a device status. */
KESTRUNE_API uint32_t KESTRUNE_CALL TS_ImportPrivateKey(const char *name, const DataBlob *blob, uint32_t keySpec,
                                                       DataBlob *publicKey, DataBlob *privateKey);

/* TS_ExportPublicKey: write the 148-byte public key blob of a token or
 * software public key record. The blob holds a 1024-bit modulus only: a
 * software key of any other size is refused with TS_E_NOT_SUPPORTED. Returns
 * 0, TS_E_INVALID_PARAM, TS_E_BUFFER_TOO_SMALL, TS_E_NOT_SUPPORTED,
 * TS_E_DEVICE_FAILED (also: a software record the table does not hold), or a
 * connect status. */
KESTRUNE_API uint32_t KESTRUNE_CALL TS_ExportPublicKey(const DataBlob *publicKey, DataBlob *blob);

/* TS_ExportPrivateKey: private keys never leave the token; always returns
 * TS_E_NOT_SUPPORTED. */
KESTRUNE_API uint32_t KESTRUNE_CALL TS_ExportPrivateKey(uint32_t reserved1, uint32_t reserved2, uint32_t reserved3,
                                                       uint32_t reserved4);

/* TS_DestroyKey: delete a token key pair or drop a software key, and mark the
 * record destroyed (length 0). Returns 0, TS_E_INVALID_PARAM (also: a
 * software key the table no longer holds), TS_E_DEVICE_FAILED, or a connect
 * status. */
KESTRUNE_API uint32_t KESTRUNE_CALL TS_DestroyKey(DataBlob *key);

/* ---- RSA operations ----------------------------------------------------- */

/* TS_AsymmetricEncrypt: PKCS#1 v1.5 encryption of `input` with the caller's
 * RsaPublicKeyStruct (516 bytes, 1024 bits). `algId` must be CALG_RSA_KEYX.
 * A null `output` stores 128 in *outputLength, before any other check. A
 * structure under 516 bytes is refused with TS_E_INVALID_PARAM, another bit
 * length with TS_E_KEY_SIZE. The output's capacity is the device library's
 * to check. Returns 0, TS_E_INVALID_PARAM, TS_E_KEY_SIZE, or the device
 * status (a connect status included). */
KESTRUNE_API uint32_t KESTRUNE_CALL TS_AsymmetricEncrypt(const DataBlob *publicKey, uint32_t reserved1,
                                                        uint32_t reserved2, uint8_t *output, uint32_t *outputLength,
                                                        const uint8_t *input, uint32_t inputLength, uint32_t algId);

/* TS_AsymmetricDecrypt: decryption with the private key on the token named by
 * a private key record. `algId` must be CALG_RSA_KEYX. A null `output` stores
 * 128 in *outputLength. The output's capacity is the device library's to
 * check; every device failure, a refused capacity included, is
 * TS_E_CRYPTO_FAILED. Returns 0, TS_E_INVALID_PARAM, TS_E_CRYPTO_FAILED, or
 * a connect status. */
KESTRUNE_API uint32_t KESTRUNE_CALL TS_AsymmetricDecrypt(const DataBlob *privateKey, uint32_t reserved1,
                                                        uint32_t reserved2, uint8_t *output, uint32_t *outputLength,
                                                        const uint8_t *input, uint32_t inputLength, uint32_t algId);

/* TS_AsymmetricSignData: sign `input` (normally a DigestInfo) with the private
 * key on the token; the signature is 128 bytes. A PKCS#1 v1.5 DigestInfo is a
 * fixed DER prefix followed by the digest:
 *   SHA-1 (15 bytes, then 20):   30 21 30 09 06 05 2b 0e 03 02 1a 05 00 04 14
 *   SHA-256 (19 bytes, then 32): 30 31 30 0d 06 09 60 86 48 01 65 03 04 02 01
 *                                05 00 04 20
 * `openssl dgst -verify` checks SHA-256 unless told otherwise. TS_Digest
 * computes SHA-1 and MD5 only: a SHA-256 digest is the caller's to compute.
 * `algId` must be CALG_RSA_SIGN. A null `output` stores 128 in
 * *outputLength. The output's capacity is the device library's to check;
 * every device failure is TS_E_CRYPTO_FAILED. Returns 0, TS_E_INVALID_PARAM,
 * TS_E_CRYPTO_FAILED, or a connect status. */
KESTRUNE_API uint32_t KESTRUNE_CALL TS_AsymmetricSignData(const DataBlob *privateKey, const uint8_t *input,
                                                         uint32_t inputLength, uint8_t *output, uint32_t *outputLength,
                                                         uint32_t algId);

/* TS_AsymmetricVerifySign: the public-key operation on `signature` with the
 * caller's RsaPublicKeyStruct; writes the data that the signature carries.
 * Comparing it with the expected digest is the caller's task. `algId` must be
 * CALG_RSA_SIGN. A null `output` stores 128 in *outputLength, before any other
 * check. A structure under 516 bytes is refused with TS_E_INVALID_PARAM,
 * another bit length with TS_E_KEY_SIZE. The output's capacity is the device
 * library's to check. Returns 0, TS_E_INVALID_PARAM, TS_E_KEY_SIZE, or the
 * device status (a connect status included). */
KESTRUNE_API uint32_t KESTRUNE_CALL TS_AsymmetricVerifySign(const DataBlob *publicKey, uint8_t *output,
                                                           uint32_t *outputLength, const uint8_t *signature,
                                                           uint32_t signatureLength, uint32_t algId);

/* TSCA_GetKeyPairDer: generate a 1024-bit RSA pair in software and write it as
 * an RsaPublicKeyStruct (516 bytes) and an RsaPrivateKeyStruct (1412 bytes).
 * A null data pointer is a size query, answered before the bit length is
 * looked at. Returns 0, TS_E_INVALID_PARAM (other
 * bit lengths, null blobs), TS_E_BUFFER_TOO_SMALL, or 1 if generation failed. */
KESTRUNE_API uint32_t KESTRUNE_CALL TSCA_GetKeyPairDer(uint32_t bitLength, DataBlob *publicKey, DataBlob *privateKey);

/* ---- Properties --------------------------------------------------------- */

/* TS_GetSupportedAlgId: write the seven supported algorithm identifiers;
 * `count` counts elements. A null `algIds` stores 7. Returns 0,
 * TS_E_INVALID_PARAM, or TS_E_BAD_LENGTH (fewer than 7 elements). */
KESTRUNE_API uint32_t KESTRUNE_CALL TS_GetSupportedAlgId(uint32_t *algIds, uint32_t *count);

/* TS_GetKeyProperty: a KP_* property of the key held in a key record. A null
 * `value` stores the width (1 or 4). KP_PADDING of an RSA key succeeds and
 * writes nothing. Returns 0, TS_E_INVALID_PARAM, or TS_E_BAD_LENGTH. */
KESTRUNE_API uint32_t KESTRUNE_CALL TS_GetKeyProperty(const DataBlob *key, uint32_t propertyId, uint8_t *value,
                                                     uint32_t *valueLength);

/* TS_GetKeyPropertyEx: a KP_* property of the algorithm `algId`. A null
 * `value` stores the width. Returns 0, TS_E_INVALID_PARAM, or
 * TS_E_BAD_LENGTH. */
KESTRUNE_API uint32_t KESTRUNE_CALL TS_GetKeyPropertyEx(uint32_t algId, uint32_t propertyId, uint8_t *value,
                                                       uint32_t *valueLength);

/* ---- Symmetric keys and ciphers ----------------------------------------- */

/* TS_GenSymmetricKey: have the token generate a key value into key->data, at
 * most key->length bytes (and at most 48). A length of up to 48 is left as it
 * was; a larger one (a capacity above any key) becomes the key's real length.
 * A null data pointer stores `keyLength`. Returns 0, TS_E_INVALID_PARAM,
 * TS_E_BUFFER_TOO_SMALL, TS_E_DEVICE_FAILED, or a connect status. */
KESTRUNE_API uint32_t KESTRUNE_CALL TS_GenSymmetricKey(uint32_t reserved, DataBlob *key, uint32_t keyLength);

/* TS_ImportSymmetricKey: copy the key bytes behind the 12-byte header of a
 * symmetric key blob. `algId` must be 9, CALG_3DES or CALG_RC4. Returns 0,
 * TS_E_INVALID_PARAM, TS_E_BAD_LENGTH, or TS_E_BUFFER_TOO_SMALL. */
KESTRUNE_API uint32_t KESTRUNE_CALL TS_ImportSymmetricKey(const DataBlob *blob, uint32_t algId, DataBlob *key);

/* TS_ExportSymmetricKey: pack `key` into a symmetric key blob, plain (null
 * `wrappingKey`) or encrypted under the RSA public key of a key record. A
 * null blob data pointer is a size query (wrapped: 12 plus the record's bit
 * length / 8). Wrapped, a `wrappingKey` without data or under 24 bytes (a
 * key record's size) is refused with TS_E_INVALID_PARAM and a key over 48
 * bytes (KESTRUNE_MAX_SYMMETRIC_KEY) with TS_E_BAD_LENGTH, both before the
 * size query; the plain blob takes a key of any length. Returns 0,
 * TS_E_INVALID_PARAM, TS_E_BUFFER_TOO_SMALL (also: a wrapping record that
 * names no key), TS_E_BAD_LENGTH, TS_E_DEVICE_FAILED, or a connect status. */
KESTRUNE_API uint32_t KESTRUNE_CALL TS_ExportSymmetricKey(const DataBlob *key, const DataBlob *wrappingKey,
                                                         DataBlob *blob, uint32_t algId);

/* TS_SymmetricEncrypt: one encryption step on the token with a zero IV. A
 * zero `final` asks for an update step (whole blocks, no padding), any other
 * value for a final step (padding added). The cipher context's address is
 * handed back through `contextHolder` when it is given: as its data pointer
 * if that is null (the holder's length then becomes 0), else in its first
 * sizeof(void *) bytes with the length set to sizeof(void *) (a smaller holder
 * is refused with TS_E_BUFFER_TOO_SMALL before the token is touched). A
 * handed-back context belongs to the caller, who may release it with free();
 * without a holder the library releases it before returning. No call takes a
 * context back: every call makes a new one.
 * Reusing a holder: one with a buffer of its own may be passed again as it
 * came back. One that received the context as its data pointer points at
 * that context afterwards, not at a buffer: set its data pointer back to
 * NULL before the next call (passed unchanged, it is refused with
 * TS_E_BUFFER_TOO_SMALL and the old context is left alone):
 *     DataBlob holder = {0, NULL};
 *     for (each message) {
 *         holder.data = NULL;
 *         status = TS_SymmetricEncrypt(&key, &holder, 1, ...);
 *         free(holder.data);
 *     }
 * The key record given to the device holds every key byte (at most 48).
 * The output's capacity is the device library's to check; every device
 * failure, a refused capacity included, is TS_E_CRYPTO_FAILED. Returns 0, TS_E_INVALID_PARAM, TS_E_BUFFER_TOO_SMALL
 * (also: a null key data pointer), TS_E_BAD_LENGTH, TS_E_CRYPTO_FAILED, or a
 * connect status. */
KESTRUNE_API uint32_t KESTRUNE_CALL TS_SymmetricEncrypt(const DataBlob *key, DataBlob *contextHolder, uint32_t final,
                                                       const uint8_t *input, uint32_t inputLength, uint8_t *output,
                                                       uint32_t *outputLength, uint32_t algId, uint32_t reserved);

/* TS_SymmetryDecrypt: the decrypting twin of TS_SymmetricEncrypt (a final step
 * strips the padding). */
KESTRUNE_API uint32_t KESTRUNE_CALL TS_SymmetryDecrypt(const DataBlob *key, DataBlob *contextHolder, uint32_t final,
                                                      const uint8_t *input, uint32_t inputLength, uint8_t *output,
                                                      uint32_t *outputLength, uint32_t algId, uint32_t reserved);

/* ---- Digests ------------------------------------------------------------ */

/* TS_Digest: MD5 (16 bytes) or SHA-1 (20 bytes) of `data`. A null `digest`
 * stores the digest length. Returns 0, TS_E_INVALID_PARAM,
 * TS_E_BUFFER_TOO_SMALL, or TS_E_CRYPTO_FAILED. */
KESTRUNE_API uint32_t KESTRUNE_CALL TS_Digest(uint8_t *digest, uint32_t *digestLength, const uint8_t *data,
                                             uint32_t dataLength, uint32_t algId);

/* TS_DigestEx: does nothing; returns 0. */
KESTRUNE_API uint32_t KESTRUNE_CALL TS_DigestEx(uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5,
                                               uint32_t a6, uint32_t a7);

/* ---- File store --------------------------------------------------------- */

/* TSCA_ImportFile: store `dataLength` bytes as the file of `label` (1 to 63
 * bytes, NUL-terminated) in `category` (0 to 3), replacing an existing file of
 * that label. Returns 0, TS_E_INVALID_PARAM, TS_E_BAD_LENGTH,
 * TS_E_CATEGORY_FULL, TS_E_DEVICE_FAILED, or a device status. */
KESTRUNE_API uint32_t KESTRUNE_CALL TSCA_ImportFile(const char *label, uint32_t category, const uint8_t *data,
                                                   uint32_t dataLength);

/* TSCA_ExportFile: copy the file of `label` in `category` into `buffer`
 * (capacity in *length); *length receives the file's size, also when the
 * capacity is too small. A null `buffer` is a size query. Returns 0, TS_E_INVALID_PARAM, TS_E_LABEL_NOT_FOUND,
 * TS_E_BUFFER_TOO_SMALL, TS_E_DEVICE_FAILED, or a device status. */
KESTRUNE_API uint32_t KESTRUNE_CALL TSCA_ExportFile(const char *label, uint32_t category, uint8_t *buffer,
                                                   uint32_t *length);

/* TSCA_DeleteFile: delete the file of `label` in `category`. The file goes
 * first, then its label: a label whose file is already gone from the token
 * (a delete cut short between the two steps) is removed all the same and the
 * call returns 0, so that such a label can still be removed. Returns 0,
 * TS_E_INVALID_PARAM, TS_E_LABEL_NOT_FOUND, TS_E_DEVICE_FAILED, or a device
 * status. */
KESTRUNE_API uint32_t KESTRUNE_CALL TSCA_DeleteFile(const char *label, uint32_t category);

/* TSCA_ReadLabelList: with a null `buffer`, store the number of labels of
 * `category` in *count; with a buffer of 64 bytes per counted label, write the
 * labels in slot order, each followed by one zero byte, and leave *count
 * alone. With a buffer, *count on entry is the number that the size query
 * gave: if labels added since then make the list longer than 64 * *count
 * bytes, nothing is written, *count receives the new number and the result is
 * TS_E_BUFFER_TOO_SMALL. A buffer without `count` is refused
 * (TS_E_INVALID_PARAM): its size is unknown. Returns 0, TS_E_INVALID_PARAM,
 * TS_E_BUFFER_TOO_SMALL, TS_E_DEVICE_FAILED, or a device status. */
KESTRUNE_API uint32_t KESTRUNE_CALL TSCA_ReadLabelList(uint32_t category, uint8_t *buffer, uint32_t *count);

#ifdef __cplusplus
}
#endif

#endif /* KESTRUNE_H */
