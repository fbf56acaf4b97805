/*
 * pin_admin - the PIN jobs of an application: tries left, change, unblock.
 *
 *   pin_admin status            the user PIN's state and tries left
 *   pin_admin change            current user PIN, then the new one (two lines)
 *   pin_admin unlock            the administrator PIN (one line)
 *
 * PINs come from standard input, one a line (on a terminal, without echo).
 * A wrong PIN costs a try: the status says how many are left, and at 0 the
 * user PIN is blocked until `pin_admin unlock` reloads it with the default
 * PIN (KESTRUNE_DEFAULT_PIN, 123456 unless set). The administrator PIN
 * authorises only PIN administration, never the user's keys.
 */
#define _POSIX_C_SOURCE 200809L /* read_pin.h: sigaction */

#include <kestrune.h>
#include <kestrune_status.h>

#include <stdio.h>
#include <string.h>

#include "read_pin.h"

static int failed(const char *what, uint32_t status)
{
    if (TS_IS_PIN_INCORRECT(status)) {
        unsigned left = TS_PIN_TRIES_LEFT(status);
        fprintf(stderr, "pin_admin: %s: wrong PIN, %u %s left\n", what, left, left == 1 ? "try" : "tries");
    } else {
        fprintf(stderr, "pin_admin: %s: %s: %s\n", what, kestrune_status_name(status), kestrune_status_text(status));
    }
    return 1;
}

static int show_status(void)
{
    uint32_t usable = 0, tries = 0;
    uint32_t status = TSCA_GetDeviceStatus(KESTRUNE_STATUS_USER_PIN, &usable);
    if (status == TS_OK) status = TSCA_GetDeviceStatus(KESTRUNE_STATUS_PIN_TRIES, &tries);
    if (status != TS_OK) return failed("reading the PIN status", status);
    printf("user PIN %s, %u %s left\n", usable ? "usable" : "blocked", (unsigned)tries, tries == 1 ? "try" : "tries");
    return 0;
}

static int change_pin(void)
{
    char current[64], next[64];
    if (read_pin(current, sizeof current) != 0) return 2;
    if (read_pin(next, sizeof next) != 0) { wipe(current, sizeof current); return 2; }
    uint32_t status = TSCA_Login(KESTRUNE_PIN_USER, current);
    wipe(current, sizeof current);
    if (status == TS_OK) {
        status = TSCA_SetPin(KESTRUNE_PIN_USER, next);
        TSCA_Logout();
    }
    wipe(next, sizeof next);
    if (status != TS_OK) return failed("changing the user PIN", status);
    printf("user PIN changed\n");
    return 0;
}

static int unlock_pin(void)
{
    char admin[64];
    if (read_pin(admin, sizeof admin) != 0) return 2;
    uint32_t status = TSCA_UnLock(admin, (uint32_t)strlen(admin));
    wipe(admin, sizeof admin);
    if (status != TS_OK) return failed("unblocking the user PIN", status);
    printf("user PIN unblocked and reset to the default PIN\n");
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "status") == 0) return show_status();
    if (argc == 2 && strcmp(argv[1], "change") == 0) return change_pin();
    if (argc == 2 && strcmp(argv[1], "unlock") == 0) return unlock_pin();
    fprintf(stderr, "usage: pin_admin status|change|unlock (PINs on standard input)\n");
    return 2;
}
