/* Formats the token (both PINs become the default PIN), so that the examples
 * run on a fresh, formatted software token. Prints the status on failure. */
#include <kestrune.h>

#include <stdio.h>

int main(void)
{
    uint32_t status = TSCA_Format(1, 1);
    if (status != TS_OK) {
        fprintf(stderr, "format_token: TSCA_Format failed: status 0x%08X\n", (unsigned)status);
        return 1;
    }
    return 0;
}
