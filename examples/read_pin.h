/*
 * read_pin.h - read the user PIN for the examples.
 *
 * The PIN is the first line of standard input. On a terminal the examples
 * ask for it and turn echo off while it is typed; in scripts, pipe it in.
 * A PIN is never taken from the command line, where every user of the
 * machine can see it in the process list.
 */
#ifndef KESTRUNE_EXAMPLE_READ_PIN_H
#define KESTRUNE_EXAMPLE_READ_PIN_H

#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

/* Read the PIN into pin[size]; returns 0 on success, -1 on an empty or
 * unreadable line. The caller wipes the buffer when done. */
static int read_pin(char *pin, size_t size)
{
    struct termios saved, quiet;
    int on_terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (on_terminal) {
        fputs("PIN: ", stderr);
        quiet = saved;
        quiet.c_lflag &= ~(tcflag_t)ECHO;
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    int ok = fgets(pin, (int)size, stdin) != NULL;
    if (on_terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        fputc('\n', stderr);
    }
    if (!ok) return -1;
    pin[strcspn(pin, "\r\n")] = '\0';
    return pin[0] != '\0' ? 0 : -1;
}

/* Overwrite a secret in a way the compiler cannot drop as a dead store. */
static void wipe(void *secret, size_t size)
{
    volatile unsigned char *bytes = (volatile unsigned char *)secret;
    while (size--) *bytes++ = 0;
}

#endif
