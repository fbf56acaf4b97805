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

/* Needs _POSIX_C_SOURCE 200809L (sigaction), defined before any header. */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

/* The terminal's settings while echo is off, so that Ctrl-C (or a kill) at
 * the prompt puts echo back before the program ends. */
static struct termios read_pin_saved;
static volatile sig_atomic_t read_pin_echo_off;

static void read_pin_on_signal(int signal_number)
{
    if (read_pin_echo_off) tcsetattr(STDIN_FILENO, TCSANOW, &read_pin_saved);
    /* The default action, now that the terminal is as it was. */
    struct sigaction deflt;
    memset(&deflt, 0, sizeof deflt);
    deflt.sa_handler = SIG_DFL;
    sigemptyset(&deflt.sa_mask);
    sigaction(signal_number, &deflt, NULL);
    raise(signal_number);
}

/* Read the PIN into pin[size]; returns 0 on success, -1 on an empty or
 * unreadable line. The caller wipes the buffer when done. */
static int read_pin(char *pin, size_t size)
{
    static const int signals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};
    struct sigaction previous[sizeof signals / sizeof signals[0]];
    struct termios quiet;
    size_t i;
    int on_terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &read_pin_saved) == 0;
    if (on_terminal) {
        struct sigaction restore;
        memset(&restore, 0, sizeof restore);
        restore.sa_handler = read_pin_on_signal;
        sigemptyset(&restore.sa_mask);
        for (i = 0; i < sizeof signals / sizeof signals[0]; ++i) sigaction(signals[i], &restore, &previous[i]);
        fputs("PIN: ", stderr);
        quiet = read_pin_saved;
        quiet.c_lflag &= ~(tcflag_t)ECHO;
        read_pin_echo_off = 1;
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    int ok = fgets(pin, (int)size, stdin) != NULL;
    if (on_terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &read_pin_saved);
        read_pin_echo_off = 0;
        for (i = 0; i < sizeof signals / sizeof signals[0]; ++i) sigaction(signals[i], &previous[i], NULL);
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
