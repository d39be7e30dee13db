// "<program> --version" for every program of the routes. The programs are
// started without arguments by a web server or a socket unit, so an
// argument can only come from an operator at a shell; it is looked at
// before main, which the programs keep free of command lines. glibc hands
// the command line to the functions of .init_array.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "reg_version.h"

namespace {

void print_version_and_exit(int argc, char **argv, char **)
{
    if (argc != 2 || strcmp(argv[1], "--version") != 0)
        return;
    const char *slash = strrchr(argv[0], '/');
    printf("%s (halvane registry) %s\n", slash ? slash + 1 : argv[0], REG_VERSION);
    exit(0);
}

__attribute__((section(".init_array"), used)) void (*const s_version_flag)(int, char **,
                                                                           char **) = print_version_and_exit;

} // namespace
