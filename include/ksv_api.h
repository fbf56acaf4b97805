/*
 * ksv_api.h - the interface of a token device library (KSV_* operations).
 *
 * A device library implements these operations; libkestrune calls them by
 * name. Every operation returns a u32 status: 0 on success, else one of the
 * KSV_E_* codes below. Numbers are u32, pointers native. Unless an operation
 * says otherwise, every operation after KSV_Connect takes the connection
 * handle first, and `app` is the application's path as KSV_CreateApp left it.
 *
 * Output convention: `uint32_t *len` is in and out. On entry it is the
 * capacity of `buf`; on success the number of bytes written. A null `buf` asks
 * only for the length. A capacity below the result is refused with
 * KSV_E_BUFFER_TOO_SMALL and nothing is written.
 */
#ifndef KSV_API_H
#define KSV_API_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define KSV_CALL __stdcall
#else
#define KSV_CALL
#endif

#if defined(_WIN32)
#if defined(KSV_BUILDING)
#define KSV_EXPORT __declspec(dllexport)
#else
#define KSV_EXPORT __declspec(dllimport)
#endif
#else
#define KSV_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Records ------------------------------------------------------------ */

/* 16 identifying bytes and a depth (2 application, 4 key or data object). */
typedef struct KSV_ObjectPath {
    uint8_t idBytes[16];
    uint32_t level;
} KSV_ObjectPath;

#define KSV_CONNECT_FLAGS 0x10000u

#define KSV_OBJECT_INFO_SIZE 36u       /* KSV_GetObjInfo: byte 0 nonzero if the object exists */
#define KSV_RSA_PUBLIC_KEY_SIZE 264u   /* bits u32 LE, exponent 4 bytes BE, modulus 256 bytes BE */
#define KSV_RSA_PRIVATE_KEY_SIZE 1160u /* fields: KSV_RSA_PRIVATE_*_OFFSET */
#define KSV_SECRET_KEY_SIZE 52u        /* 48 key bytes, then the key length u32 LE */
#define KSV_MAX_SECRET_KEY 48u
#define KSV_CIPHER_CONTEXT_SIZE 40u    /* caller-allocated context memory */
#define KSV_RSA_BITS 1024u

/* Field offsets of the key records. Numbers are big-endian from the start of
 * their field unless noted; the bit count is u32 LE. */
#define KSV_RSA_PUBLIC_BITS_OFFSET 0u
#define KSV_RSA_PUBLIC_EXPONENT_OFFSET 4u /* 4 bytes */
#define KSV_RSA_PUBLIC_MODULUS_OFFSET 8u  /* 256 bytes, number left-aligned */
#define KSV_RSA_EXPONENT_FIELD_SIZE 4u
#define KSV_RSA_MODULUS_FIELD_SIZE 256u
#define KSV_RSA_PRIVATE_BITS_OFFSET 0u
#define KSV_RSA_PRIVATE_EXPONENT_OFFSET 4u          /* public exponent, 4 bytes */
#define KSV_RSA_PRIVATE_MODULUS_OFFSET 8u           /* 256 bytes */
#define KSV_RSA_PRIVATE_PRIVATE_EXPONENT_OFFSET 264u /* d, 256 bytes */
#define KSV_RSA_PRIVATE_PRIME1_OFFSET 520u          /* p, 128 bytes */
#define KSV_RSA_PRIVATE_PRIME2_OFFSET 648u          /* q, 128 bytes */
#define KSV_RSA_PRIVATE_EXPONENT1_OFFSET 776u       /* d mod (p-1), 128 bytes */
#define KSV_RSA_PRIVATE_EXPONENT2_OFFSET 904u       /* d mod (q-1), 128 bytes */
#define KSV_RSA_PRIVATE_COEFFICIENT_OFFSET 1032u    /* q^-1 mod p, 128 bytes */
#define KSV_SECRET_KEY_BYTES_OFFSET 0u
#define KSV_SECRET_KEY_LENGTH_OFFSET 48u /* u32 LE */

/* Key-object kinds for KSV_GetConObjPath: key spec * 0x10000 + 2 (public) or 3 (private). */
#define KSV_KIND_EXCHANGE_PUBLIC 0x10002u
#define KSV_KIND_EXCHANGE_PRIVATE 0x10003u
#define KSV_KIND_SIGNATURE_PUBLIC 0x20002u
#define KSV_KIND_SIGNATURE_PRIVATE 0x20003u

/* RSA flags: ask only for the output length. */
#define KSV_RSA_LENGTH_ONLY 0x20000u

/* Cipher selectors for KSV_CipherInit. */
#define KSV_CIPHER_3DES_2KEY 0x20002u /* triple DES ECB, 16-byte key */
#define KSV_CIPHER_3DES_3KEY 0x20004u /* triple DES ECB, 24-byte key */
#define KSV_CIPHER_AES 0x20008u       /* AES ECB, key length 16, 24 or 32 */
#define KSV_CIPHER_BLOCK2 0x20080u    /* second 128-bit block cipher, 16-byte key */
#define KSV_CIPHER_RC4 0x20u
#define KSV_DIRECTION_DECRYPT 0u
#define KSV_DIRECTION_ENCRYPT 1u

/* PIN selectors. */
#define KSV_PIN_ADMIN 0u
#define KSV_PIN_USER 1u

/* Parameters. */
#define KSV_APP_PARAM_FLAGS 2u        /* u32 flag word */
#define KSV_APP_FLAG_USER_PIN_BLOCKED 0x400u
#define KSV_APP_PARAM_USER_TRIES 8u   /* one byte: tries left of the user PIN */
#define KSV_DEV_PARAM_FREE_SPACE 6u   /* u32 LE: free storage in bytes */

/* ---- Statuses ----------------------------------------------------------- */

#define KSV_OK 0x00000000u
#define KSV_E_NOT_LOADED 0xE0100001u      /* device library or operation not available */
#define KSV_E_BAD_HANDLE 0xE0100002u
#define KSV_E_BAD_ARGUMENT 0xE0100003u
#define KSV_E_BUFFER_TOO_SMALL 0xE0100004u
#define KSV_E_STORE 0xE0100005u           /* the backing store failed */
#define KSV_E_BUSY 0xE0100006u            /* the backing store stayed locked */
#define KSV_E_NOT_INITIALIZED 0xE0100007u /* KSV_Initialize not called */
#define KSV_E_NO_APPLICATION 0xE0100008u  /* token not formatted */
#define KSV_E_UNSUPPORTED 0xE0100009u
#define KSV_E_CRYPTO 0xE010000Au
#define KSV_E_NO_MEMORY 0xE010000Bu
#define KSV_E_NO_MODULE 0xE010000Cu       /* PKCS#11 device: no usable module (setting, file or C_Initialize) */
#define KSV_E_NO_TOKEN 0xE010000Du        /* PKCS#11 device: no slot holds the token asked for */
/* The storage under the token failed, each in a way of its own, so that a
 * caller can tell a full disk from a broken token. KSV_E_NO_ROOM is the
 * token's own capacity; KSV_E_DISK_FULL the disk (or file system quota, or
 * file-size limit) under it. */
#define KSV_E_DISK_FULL 0xE010000Eu       /* the disk holding the token is full */
#define KSV_E_READ_ONLY 0xE010000Fu       /* the token's storage is read-only */
#define KSV_E_IO_ERROR 0xE0100010u        /* reading or writing the token's storage failed */
/* PKCS#11 device: a module's return value that no status above stands for.
 * KSV_E_PKCS11 | CKR for a standard CKR (all below 0x10000);
 * KSV_E_PKCS11_VENDOR | (CKR - CKR_VENDOR_DEFINED) for a vendor's own, whose
 * offset is below 0x10000 (a larger one is folded into KSV_E_PKCS11_VENDOR | 0xFFFF). */
#define KSV_E_PKCS11 0xE0110000u
#define KSV_E_PKCS11_VENDOR 0xE0120000u
#define KSV_E_NO_CONTAINER 0xE0100202u
#define KSV_E_PIN_INCORRECT 0xE01063C0u   /* | tries left */
#define KSV_E_BAD_DATA 0xE0106A80u        /* padding, key length or block length */
#define KSV_E_NOT_LOGGED_IN 0xE0106982u
#define KSV_E_PIN_BLOCKED 0xE0106983u
#define KSV_E_FILE_NOT_FOUND 0xE0106A82u  /* also: no such key object */
#define KSV_E_NO_ROOM 0xE0106A84u
#define KSV_E_EXISTS 0xE0106A89u

/* ---- Operations --------------------------------------------------------- */

/* Library life. KSV_Initialize(0) once per process before any connection;
 * KSV_Finalize() at the end, which also ends every login.
 *
 * Connections. KSV_Connect(0x10000, &handle); the handle is valid until
 * KSV_Disconnect(handle, 0), which releases what the connection holds.
 *
 * KSV_GenRandom fills `buf` with `len` random bytes.
 *
 * Token life. KSV_InitDev wipes the token; its three groups are the device
 * key, the administrator PIN and the user PIN, each (text, length, try
 * maximum; 0 means no limit). KSV_CreateApp creates the application with both
 * PINs set to `pin` and writes its path to `app`.
 *
 * PINs. A refused PIN answers KSV_E_PIN_INCORRECT | tries left; a blocked one
 * KSV_E_PIN_BLOCKED. Every guess costs a try before it is judged: a guess
 * whose count the token cannot record is answered with the store's status
 * and not compared. A right PIN fills its try counter again; when that
 * cannot be recorded at once, the login still holds and the token records
 * it with its next change. KSV_ReloadPIN, authorised by the administrator
 * PIN, gives the user PIN `newPin` and a full try counter.
 *
 * Roles: a login with the user PIN (KSV_PIN_USER) authorises private-key
 * use, key generation, import and deletion, container creation and
 * destruction, and data-object writes and deletes. A login with the
 * administrator PIN (KSV_PIN_ADMIN) authorises none of them (they answer
 * KSV_E_NOT_LOGGED_IN); that PIN authorises PIN administration only:
 * KSV_ReloadPIN and the change of the administrator PIN itself.
 *
 * A PIN change or reload, like a format, gives the token a new key for its
 * private keys and ends the logins of other processes; the caller's own
 * login goes on.
 *
 * Parameters: see KSV_APP_PARAM_*, KSV_DEV_PARAM_*.
 *
 * Containers, by name (bytes without terminator). A missing container is
 * KSV_E_NO_CONTAINER; a duplicate name KSV_E_EXISTS. Creating and destroying
 * one needs a user-PIN login. KSV_GetConObjPath gives the path of a
 * container's key object of `kind` (KSV_KIND_*), existing or not.
 * KSV_GetObjInfo gives 36 bytes of object information; byte 0 is nonzero if
 * the object exists.
 *
 * RSA key objects. A public key's path is its private key's path with the
 * third id byte 0x12; every key object is also found by its first four id
 * bytes, twelve zero bytes and level 4. KSV_DelPubKey and KSV_DelPriKey take
 * the path of either half of a pair. Every key-object operation but
 * KSV_ReadPub needs a user-PIN login.
 *
 * RSA-1024 PKCS#1 v1.5. The key is the object at `path`, or, with a null
 * path, the 264-byte `publicKey`. PubEnc pads with block type 2, PriDec strips
 * it; PriEnc pads with block type 1, PubDec strips it. Flags
 * KSV_RSA_LENGTH_ONLY or a null `out` ask only for the length. PriEnc and
 * PriDec need a user-PIN login.
 *
 * Secret keys and ciphers. KSV_GenSecKey fills the 52-byte key record with
 * min(capacity, 48) random bytes. KSV_CipherInit sets up the caller's 40-byte
 * context (*context points to it) for `selector` in `direction`; the context
 * belongs to the connection and is released at disconnect. An update step
 * takes whole blocks without padding; a final step pads (PKCS#7) or strips.
 *
 * Data objects at caller-named paths. KSV_WriteData creates or replaces the
 * object; KSV_WriteDataEx writes inside it or extends it; KSV_ReadDataEx reads
 * *len bytes at `offset`. A missing object is KSV_E_FILE_NOT_FOUND. Writes
 * and deletes need a user-PIN login; reads need none. */

/* The one list of the operations: X(Name, slot, (parameters)) for KSV_Name,
 * whose table slot is `slot`. The declarations and pointer types below are
 * made from it, and so is every table of the operations that a caller keeps
 * (a device table, a loader's resolution, a stand-in's entries): a caller
 * defines X and expands KSV_OPERATIONS(X). */
#define KSV_OPERATIONS(X)                                                                                     \
    X(Initialize, initialize, (uint32_t reserved))                                                            \
    X(Finalize, finalize, (void))                                                                             \
    X(Connect, connect, (uint32_t flags, uint32_t * handle))                                                  \
    X(Disconnect, disconnect, (uint32_t handle, uint32_t flags))                                              \
    X(GenRandom, genRandom, (uint32_t handle, uint8_t * buf, uint32_t len))                                   \
    X(InitDev, initDev,                                                                                       \
      (uint32_t handle, const uint8_t *deviceKey, uint32_t deviceKeyLen, uint32_t deviceKeyMaxTries,          \
       const uint8_t *adminPin, uint32_t adminPinLen, uint32_t adminMaxTries, const uint8_t *userPin,         \
       uint32_t userPinLen, uint32_t userMaxTries, uint32_t flags))                                           \
    X(CreateApp, createApp,                                                                                   \
      (uint32_t handle, const uint8_t *name, uint32_t nameLen, const uint8_t *pin, uint32_t pinLen,           \
       KSV_ObjectPath *app, uint32_t flags))                                                                  \
    X(Login, login,                                                                                           \
      (uint32_t handle, const KSV_ObjectPath *app, uint32_t pinType, const uint8_t *pin, uint32_t pinLen))    \
    X(Logout, logout, (uint32_t handle, const KSV_ObjectPath *app, uint32_t pinType))                         \
    X(ChangePIN, changePin,                                                                                   \
      (uint32_t handle, const KSV_ObjectPath *app, uint32_t pinType, const uint8_t *oldPin, uint32_t oldLen,  \
       const uint8_t *newPin, uint32_t newLen))                                                               \
    X(ReloadPIN, reloadPin,                                                                                   \
      (uint32_t handle, const KSV_ObjectPath *app, const uint8_t *adminPin, uint32_t adminLen,                \
       const uint8_t *newPin, uint32_t newLen))                                                               \
    X(GetAppParam, getAppParam,                                                                               \
      (uint32_t handle, const KSV_ObjectPath *app, uint32_t id, uint8_t *buf, uint32_t *len))                 \
    X(GetDevParam, getDevParam, (uint32_t handle, uint32_t id, uint8_t * buf, uint32_t * len))                \
    X(CreateCon, createCon,                                                                                   \
      (uint32_t handle, const KSV_ObjectPath *app, const uint8_t *name, uint32_t nameLen, uint32_t *number))  \
    X(GetConNum, getConNum,                                                                                   \
      (uint32_t handle, const KSV_ObjectPath *app, const uint8_t *name, uint32_t nameLen, uint32_t *number))  \
    X(DestroyCon, destroyCon, (uint32_t handle, const KSV_ObjectPath *app, uint32_t number, uint32_t flags))  \
    X(GetConObjPath, getConObjPath,                                                                           \
      (uint32_t handle, const KSV_ObjectPath *app, uint32_t number, uint32_t kind, KSV_ObjectPath *path))     \
    X(GetObjInfo, getObjInfo, (uint32_t handle, const KSV_ObjectPath *path, uint8_t *info))                   \
    X(GenKeyPair, genKeyPair, (uint32_t handle, const KSV_ObjectPath *privatePath, uint32_t bits, uint32_t flags)) \
    X(WritePub, writePub, (uint32_t handle, const KSV_ObjectPath *path, const uint8_t *publicKey))            \
    X(ReadPub, readPub, (uint32_t handle, const KSV_ObjectPath *path, uint8_t *publicKey))                    \
    X(WritePri, writePri, (uint32_t handle, const KSV_ObjectPath *path, const uint8_t *privateKey))           \
    X(DelPubKey, delPubKey, (uint32_t handle, const KSV_ObjectPath *path))                                    \
    X(DelPriKey, delPriKey, (uint32_t handle, const KSV_ObjectPath *path))                                    \
    X(PubEnc, pubEnc, KSV_RSA_PARAMETERS)                                                                     \
    X(PubDec, pubDec, KSV_RSA_PARAMETERS)                                                                     \
    X(PriEnc, priEnc, KSV_RSA_PARAMETERS)                                                                     \
    X(PriDec, priDec, KSV_RSA_PARAMETERS)                                                                     \
    X(GenSecKey, genSecKey, (uint32_t handle, uint32_t capacity, uint32_t flags, uint8_t *key))               \
    X(CipherInit, cipherInit,                                                                                 \
      (uint32_t handle, uint32_t selector, uint32_t reserved1, const uint8_t *key, const uint8_t *iv,         \
       uint32_t reserved2, uint32_t direction, void **context))                                               \
    X(CipherUpdate, cipherUpdate,                                                                             \
      (uint32_t handle, void *context, const uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen))    \
    X(CipherFinal, cipherFinal,                                                                               \
      (uint32_t handle, void **context, const uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen))   \
    X(ReadData, readData, (uint32_t handle, const KSV_ObjectPath *path, uint8_t *buf, uint32_t *len))         \
    X(WriteData, writeData,                                                                                   \
      (uint32_t handle, const KSV_ObjectPath *path, const uint8_t *data, uint32_t len, uint32_t flags,        \
       uint32_t access))                                                                                      \
    X(ReadDataEx, readDataEx,                                                                                 \
      (uint32_t handle, const KSV_ObjectPath *path, uint32_t offset, uint8_t *buf, uint32_t *len))            \
    X(WriteDataEx, writeDataEx,                                                                               \
      (uint32_t handle, const KSV_ObjectPath *path, uint32_t offset, const uint8_t *data, uint32_t len))      \
    X(DelData, delData, (uint32_t handle, const KSV_ObjectPath *path, uint32_t flags))

/* The four RSA operations take the same parameters. */
#define KSV_RSA_PARAMETERS                                                                                    \
    (uint32_t handle, const KSV_ObjectPath *path, const uint8_t *publicKey, uint32_t flags, const uint8_t *in, \
     uint32_t inLen, uint8_t *out, uint32_t *outLen)

/* How many operations the list holds. */
#define KSV_OPERATION_COUNT 37

/* The optional operations, in a list of their own: a device library that
 * offers none of them is complete. A caller looks each one up by name like
 * the others and answers KSV_E_NOT_LOADED itself where the device library
 * lacks it. Same form as KSV_OPERATIONS.
 *
 * KSV_ListContainers writes the application's containers, in the order they
 * were made, into `buf` under the output convention: each is its name's
 * length (u32 LE, KSV_LISTED_NAME_LENGTH_SIZE bytes) followed by the name's
 * bytes, so that any name reads back as it was made. It needs a login only
 * where KSV_GetConNum does. */
#define KSV_OPTIONAL_OPERATIONS(X)                                                                            \
    X(ListContainers, listContainers, (uint32_t handle, const KSV_ObjectPath *app, uint8_t *buf, uint32_t *len))

#define KSV_OPTIONAL_OPERATION_COUNT 1
#define KSV_LISTED_NAME_LENGTH_SIZE 4u

#define KSV_DECLARE_OPERATION_(name, slot, parameters) KSV_EXPORT uint32_t KSV_CALL KSV_##name parameters;
KSV_OPERATIONS(KSV_DECLARE_OPERATION_)
KSV_OPTIONAL_OPERATIONS(KSV_DECLARE_OPERATION_)
#undef KSV_DECLARE_OPERATION_

/* Pointer types of every operation, for callers that resolve them by name:
 * KSV_Name_fn for KSV_Name, and KSV_Rsa_fn for any of the four RSA ones. */
/* `parameters` is a parenthesised parameter list already. */
/* NOLINTNEXTLINE(bugprone-macro-parentheses) */
#define KSV_DECLARE_POINTER_TYPE_(name, slot, parameters) typedef uint32_t(KSV_CALL *KSV_##name##_fn) parameters;
KSV_OPERATIONS(KSV_DECLARE_POINTER_TYPE_)
KSV_OPTIONAL_OPERATIONS(KSV_DECLARE_POINTER_TYPE_)
#undef KSV_DECLARE_POINTER_TYPE_
typedef uint32_t(KSV_CALL *KSV_Rsa_fn) KSV_RSA_PARAMETERS;

#ifdef __cplusplus
}
#endif

#endif /* KSV_API_H */
