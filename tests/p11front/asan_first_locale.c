/* Preloaded right after the ASan runtime into a client built without it
 * (p11tool, p11-kit, gnutls-cli...), so that the client can load a module
 * built with ASan. The runtime, preloaded, initialises itself at the first
 * call it intercepts, and libp11-kit's constructor, which runs before the
 * runtime's own, makes that call from inside newlocale while it holds
 * the C library's locale lock; the runtime's start then asks for a
 * translated message, which takes the same lock, and the lock is left
 * broken: the client hangs at exit in p11-kit's freelocale. Here the
 * runtime is started before newlocale takes the lock. */
#include <dlfcn.h>
#include <errno.h>
#include <locale.h>

/* The runtime's own start, by the name the runtime gives it. */
extern void __asan_init(void) __attribute__((weak)); /* NOLINT(bugprone-reserved-identifier) */

typedef locale_t (*NewLocaleFunction)(int, const char *, locale_t);

__attribute__((visibility("default"))) locale_t newlocale(int category_mask, const char *locale, locale_t base) {
    static NewLocaleFunction next;
    /* Does nothing once the runtime has started. */
    if (__asan_init) __asan_init();
    if (!next) next = (NewLocaleFunction)dlsym(RTLD_NEXT, "newlocale");
    if (!next) {
        errno = ENOSYS;
        return (locale_t)0;
    }
    return next(category_mask, locale, base);
}
