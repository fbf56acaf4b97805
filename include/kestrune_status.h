/* kestrune_status.h - names and one-line texts for every status that
 * libkestrune's functions return: the library's own TS_E_* codes and the
 * device library's KSV_E_* codes that it passes on. Header only: nothing
 * here is exported by the library, whose interface stays at its 39
 * functions.
 *
 *     uint32_t status = TS_GenAsymmetricKey(...);
 *     if (status != TS_OK)
 *         fprintf(stderr, "%s: %s\n", kestrune_status_name(status), kestrune_status_text(status));
 *
 * A refused PIN (TS_E_PIN_INCORRECT or KSV_E_PIN_INCORRECT with the tries
 * left in the low four bits) has one entry whatever its tries. */
#ifndef KESTRUNE_STATUS_H
#define KESTRUNE_STATUS_H

#include <kestrune.h>
#include <ksv_api.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One status: its name and a line that says what it means and what to do. */
struct kestrune_status_entry {
    uint32_t code;
    const char *name;
    const char *text;
};

/* KESTRUNE_STATUS_LIST(X): every status once, as X(code, meaning, advice).
 * A status's text is its meaning followed by its advice (what to do, often
 * nothing); the library's own log shows the meaning alone. */
#define KESTRUNE_STATUS_LIST(X) \
    X(TS_OK, "success", "") \
    X(TS_E_INVALID_PARAM, "a required argument is missing or outside its set", "; check the arguments against kestrune.h") \
    X(TS_E_DEVICE_FAILED, "a token operation failed", "; ask the token why (TSCA_GetDeviceStatus: PIN tries, free space) or see the trace") \
    X(TS_E_BUFFER_TOO_SMALL, "an output buffer is too small, or a required resource is unavailable", "; ask for the size with a null data pointer and call again") \
    X(TS_E_BAD_LENGTH, "an input length is outside its range", "") \
    X(TS_E_CATEGORY_FULL, "all ten labels of the file category are in use", "; delete a file of that category first") \
    X(TS_E_LABEL_NOT_FOUND, "no file is stored under that label in that category", "") \
    X(TS_E_CONTAINER_NOT_FOUND, "the token has no container of that name", "") \
    X(TS_E_CRYPTO_FAILED, "a cipher, private-key or digest operation failed", "") \
    X(TS_E_NOT_LOGGED_IN, "no PIN has been presented with a login", "; call TSCA_Login with the user PIN first") \
    X(TS_E_NOT_SUPPORTED, "the operation is not supported", "") \
    X(TS_E_KEY_SIZE, "the RSA key is not 1024 bits", "") \
    X(TS_E_PIN_INCORRECT, "the token refused the PIN", "; the low four bits are the tries left") \
    X(KSV_E_NOT_LOADED, "the device library or one of its operations could not be loaded", "") \
    X(KSV_E_BAD_HANDLE, "the device connection handle is not valid", "") \
    X(KSV_E_BAD_ARGUMENT, "the device library refused an argument", "") \
    X(KSV_E_BUFFER_TOO_SMALL, "the device library's output buffer is too small", "") \
    X(KSV_E_STORE, "the token's store failed", "") \
    X(KSV_E_BUSY, "the token's store stayed busy; try again", "") \
    X(KSV_E_NOT_INITIALIZED, "the device library was not initialised", "") \
    X(KSV_E_NO_APPLICATION, "the token is not formatted", "; format it first (TSCA_Format)") \
    X(KSV_E_UNSUPPORTED, "the device library does not support this", "") \
    X(KSV_E_CRYPTO, "the token's cryptographic operation failed", "") \
    X(KSV_E_NO_MEMORY, "the device library ran out of memory", "") \
    X(KSV_E_NO_CONTAINER, "the token has no container of that name", "") \
    X(KSV_E_PIN_INCORRECT, "the token refused the PIN", "") \
    X(KSV_E_BAD_DATA, "the token refused the data (padding, key or block length)", "") \
    X(KSV_E_NOT_LOGGED_IN, "the token requires a login for this", "; log in with the user PIN first") \
    X(KSV_E_PIN_BLOCKED, "the PIN is blocked; unlock it with the administrator PIN", "") \
    X(KSV_E_FILE_NOT_FOUND, "the token has no such object", "") \
    X(KSV_E_NO_ROOM, "the token has not enough room", "; delete files or keys first") \
    X(KSV_E_EXISTS, "the object already exists on the token", "") \
    X(KSV_E_NO_MODULE, "the device library has no usable PKCS#11 module", "; see KSV_PKCS11_MODULE") \
    X(KSV_E_NO_TOKEN, "no slot of the PKCS#11 module holds the token asked for", "; see KSV_PKCS11_TOKEN") \
    X(KSV_E_DISK_FULL, "the disk holding the token is full (or a quota or file-size limit was reached)", "; free space on it and repeat") \
    X(KSV_E_READ_ONLY, "the token's storage is read-only", "; make its file system or file writable") \
    X(KSV_E_IO_ERROR, "reading or writing the token's storage failed (an I/O error)", "; check the disk") \
    X(KSV_E_PKCS11, "the PKCS#11 module failed; the low 16 bits are its CKR value", "") \
    X(KSV_E_PKCS11_VENDOR, "the PKCS#11 module failed with a vendor's own value", "; the low 16 bits are its offset")

/* kestrune_status_entry_of: the entry for `status`, or a null pointer for a
 * value that is not a status of the library or of its device library. */
static inline const struct kestrune_status_entry *kestrune_status_entry_of(uint32_t status)
{
#define KESTRUNE_STATUS_ENTRY_(code, meaning, advice) {code, #code, meaning advice},
    static const struct kestrune_status_entry entries[] = {KESTRUNE_STATUS_LIST(KESTRUNE_STATUS_ENTRY_)};
#undef KESTRUNE_STATUS_ENTRY_
    uint32_t key = status;
    if ((status & TS_E_PIN_INCORRECT_MASK) == TS_E_PIN_INCORRECT) key = TS_E_PIN_INCORRECT;
    if ((status & 0xFFFFFFF0u) == KSV_E_PIN_INCORRECT) key = KSV_E_PIN_INCORRECT;
    if ((status & 0xFFFF0000u) == KSV_E_PKCS11 || (status & 0xFFFF0000u) == KSV_E_PKCS11_VENDOR) key = status & 0xFFFF0000u;
    for (unsigned i = 0; i < sizeof entries / sizeof entries[0]; ++i) {
        if (entries[i].code == key) return &entries[i];
    }
    return 0;
}

/* kestrune_status_name: "TS_E_BAD_LENGTH" for 0xE0010904, "TS_E_PIN_INCORRECT"
 * for every wrong-PIN code, "unknown status" for a value that is none. The
 * string is static. */
static inline const char *kestrune_status_name(uint32_t status)
{
    const struct kestrune_status_entry *entry = kestrune_status_entry_of(status);
    return entry ? entry->name : "unknown status";
}

/* kestrune_status_text: one plain line about `status` (static string). */
static inline const char *kestrune_status_text(uint32_t status)
{
    const struct kestrune_status_entry *entry = kestrune_status_entry_of(status);
    return entry ? entry->text : "not a status of libkestrune or of its device library";
}

#ifdef __cplusplus
}
#endif

#endif
