/*
 * store_certificate - keep a certificate in the token's file store.
 *
 *   store_certificate LABEL CERTIFICATE COPY  < pin
 *
 * Logs in with the user PIN (first line of standard input), stores the file
 * CERTIFICATE on the token under LABEL in the certificate category (a label
 * that is already there gets the new file), reads it back by its label into
 * COPY, and lists the labels the category now holds.
 */
/* read_pin.h uses sigaction, which strict C leaves to POSIX. */
#define _POSIX_C_SOURCE 200809L

#include <kestrune.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "read_pin.h"

/* The file store has four categories (0 to 3) of ten labels each; which one
 * holds what is the application's choice. */
#define CERTIFICATE_CATEGORY 0u

static int failed(const char *what, uint32_t status)
{
    fprintf(stderr, "store_certificate: %s failed: status 0x%08X\n", what, (unsigned)status);
    return 1;
}

/* The whole file at `path`, in a buffer the caller frees; NULL on failure. */
static uint8_t *read_whole_file(const char *path, uint32_t *length)
{
    FILE *file = fopen(path, "rb");
    if (!file) {
        perror(path);
        return NULL;
    }
    uint8_t *bytes = NULL;
    long size = -1;
    if (fseek(file, 0, SEEK_END) == 0 && (size = ftell(file)) >= 0 && fseek(file, 0, SEEK_SET) == 0) {
        bytes = malloc(size > 0 ? (size_t)size : 1);
        if (bytes && fread(bytes, 1, (size_t)size, file) != (size_t)size) {
            free(bytes);
            bytes = NULL;
        }
    }
    fclose(file);
    if (!bytes) fprintf(stderr, "store_certificate: cannot read %s\n", path);
    *length = (uint32_t)size;
    return bytes;
}

/* Read the file of `label` back: first its size, then the bytes. */
static uint8_t *export_file(const char *label, uint32_t *length, uint32_t *status)
{
    *length = 0;
    if ((*status = TSCA_ExportFile(label, CERTIFICATE_CATEGORY, NULL, length)) != TS_OK) return NULL;
    uint8_t *bytes = malloc(*length > 0 ? *length : 1);
    if (!bytes) return NULL;
    if ((*status = TSCA_ExportFile(label, CERTIFICATE_CATEGORY, bytes, length)) != TS_OK) {
        free(bytes);
        return NULL;
    }
    return bytes;
}

/* Print the category's labels: count them, then read the list into a buffer
 * of 64 bytes per label; each label ends with a zero byte. If labels were
 * added in between, the list call gives the new count: try again. */
static uint32_t print_labels(void)
{
    uint32_t count = 0;
    uint32_t status = TSCA_ReadLabelList(CERTIFICATE_CATEGORY, NULL, &count);
    if (status != TS_OK) return status;
    uint8_t *list = NULL;
    for (int attempt = 0; attempt < 3; ++attempt) {
        free(list);
        list = calloc(count > 0 ? count : 1, KESTRUNE_LABEL_LIST_BYTES_PER_LABEL);
        if (!list) return TS_E_BUFFER_TOO_SMALL;
        status = TSCA_ReadLabelList(CERTIFICATE_CATEGORY, list, &count);
        if (status != TS_E_BUFFER_TOO_SMALL) break; /* else the category grew: count is its new size */
    }
    if (status == TS_OK) {
        printf("labels in category %u:", CERTIFICATE_CATEGORY);
        const char *label = (const char *)list;
        for (uint32_t i = 0; i < count; ++i, label += strlen(label) + 1) printf(" \"%s\"", label);
        putchar('\n');
    }
    free(list);
    return status;
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        fputs("usage: store_certificate LABEL CERTIFICATE COPY  (PIN on standard input)\n", stderr);
        return 2;
    }
    const char *label = argv[1];
    if (strlen(label) == 0 || strlen(label) > KESTRUNE_MAX_LABEL) {
        fprintf(stderr, "store_certificate: a label has 1 to %u bytes\n", KESTRUNE_MAX_LABEL);
        return 2;
    }
    uint32_t length = 0;
    uint8_t *certificate = read_whole_file(argv[2], &length);
    if (!certificate) return 1;

    char pin[KESTRUNE_PIN_CACHE_SIZE + 2];
    if (read_pin(pin, sizeof pin) != 0) {
        fputs("store_certificate: no PIN on standard input\n", stderr);
        free(certificate);
        return 2;
    }
    uint32_t status = TSCA_Login(KESTRUNE_PIN_USER, pin);
    wipe(pin, sizeof pin);
    if (status != TS_OK) {
        free(certificate);
        return failed("TSCA_Login", status);
    }

    int result = 1;
    uint8_t *copy = NULL;
    uint32_t copy_length = 0;
    if ((status = TSCA_ImportFile(label, CERTIFICATE_CATEGORY, certificate, length)) != TS_OK) {
        failed("TSCA_ImportFile", status);
    } else if (!(copy = export_file(label, &copy_length, &status))) {
        failed("TSCA_ExportFile", status);
    } else if (copy_length != length || memcmp(copy, certificate, length) != 0) {
        fputs("store_certificate: the file read back differs from the one stored\n", stderr);
    } else if ((status = print_labels()) != TS_OK) {
        failed("TSCA_ReadLabelList", status);
    } else {
        FILE *out = fopen(argv[3], "wb");
        int written = out && fwrite(copy, 1, copy_length, out) == copy_length;
        if (out && fclose(out) != 0) written = 0;
        if (written) {
            printf("stored %u bytes under \"%s\" and read them back\n", (unsigned)length, label);
            result = 0;
        } else {
            perror(argv[3]);
        }
    }
    free(copy);
    free(certificate);
    (void)TSCA_Logout();
    return result;
}
