// A statically linked program cannot use glibc's name service or its dynamic
// loader: either would load shared objects of whatever C library the machine
// has at run time. The libraries linked in only reach them on paths these
// programs never take: the FastCGI library looks a host name up only when a
// program opens its own TCP listening socket by name (the web server, or
// spawn-fcgi, hands them their socket as descriptor 0), and libcrypto loads
// modules and resolves socket addresses only when its configuration or a
// network connection asks, and neither ever happens here. These definitions
// keep the name service and the loader out of the link, so they can never
// be reached, and say so to any caller that would try. The loader's
// functions are reached by name through the linker's --wrap (see
// CMakeLists.txt): a definition of dlopen itself would still be a dlopen.
#include <netdb.h>

extern "C" {

struct hostent *gethostbyname(const char *)
{
    h_errno = NO_RECOVERY;
    return nullptr;
}

int getaddrinfo(const char *, const char *, const struct addrinfo *, struct addrinfo **result)
{
    *result = nullptr;
    return EAI_FAIL;
}

void freeaddrinfo(struct addrinfo *) {}

int getnameinfo(const struct sockaddr *, socklen_t, char *, socklen_t, char *, socklen_t, int)
{
    return EAI_FAIL;
}

void *__wrap_dlopen(const char *, int)
{
    return nullptr;
}

void *__wrap_dlsym(void *, const char *)
{
    return nullptr;
}

int __wrap_dlclose(void *)
{
    return -1;
}

char *__wrap_dlerror(void)
{
    static char message[] = "shared objects are not loaded by this program";
    return message;
}

int __wrap_dladdr(const void *, void *)
{
    return 0;
}
}
