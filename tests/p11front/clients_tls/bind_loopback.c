/* Preloaded into a test server that has no listen address of its own
 * (gnutls-serv binds every address): a bind to the wildcard address becomes
 * one to the loopback address of the same family, and a bind to any other
 * address that is not the loopback one is refused, so that the server is
 * never reachable from outside the machine. */
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

typedef int (*BindFunction)(int, const struct sockaddr *, socklen_t);

static BindFunction realBind(void) {
    static BindFunction bind_function;
    if (!bind_function) bind_function = (BindFunction)dlsym(RTLD_NEXT, "bind");
    return bind_function;
}

__attribute__((visibility("default"))) int bind(int fd, const struct sockaddr *address, socklen_t length) {
    const BindFunction next = realBind();
    if (!next) {
        errno = ENOSYS;
        return -1;
    }
    if (address && address->sa_family == AF_INET && length >= sizeof(struct sockaddr_in)) {
        struct sockaddr_in in4 = *(const struct sockaddr_in *)address;
        if (in4.sin_addr.s_addr == htonl(INADDR_ANY)) in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (in4.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
            errno = EACCES;
            return -1;
        }
        return next(fd, (const struct sockaddr *)&in4, sizeof in4);
    }
    if (address && address->sa_family == AF_INET6 && length >= sizeof(struct sockaddr_in6)) {
        struct sockaddr_in6 in6 = *(const struct sockaddr_in6 *)address;
        if (IN6_IS_ADDR_UNSPECIFIED(&in6.sin6_addr)) in6.sin6_addr = in6addr_loopback;
        if (!IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr)) {
            errno = EACCES;
            return -1;
        }
        return next(fd, (const struct sockaddr *)&in6, sizeof in6);
    }
    if (address && (address->sa_family == AF_INET || address->sa_family == AF_INET6)) {
        errno = EINVAL;
        return -1;
    }
    return next(fd, address, length);
}
