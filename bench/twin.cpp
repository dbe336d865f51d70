/*
 * Parses a twin's command line, narrow or wide, through one template, and reports misuse.
 */
#include "twin.h"

#include <cstdio>
#include <cstdlib>

namespace
{

template <typename Char> bool same_text(const Char *text, const char *expected)
{
    // A shorter text differs at its terminator, so the loop never reads past it.
    for (; *expected; ++text, ++expected)
        if (*text != static_cast<Char>(*expected))
            return false;
    // Both must end together: --cpux is refused.
    return *text == 0;
}

template <typename Char> int cpu_of(int argc, const Char *const *argv)
{
    if (argc <= 1)
        return 0;
    if (argc != 3 || !same_text(argv[1], "--cpu") || argv[2][0] == 0)
        return -1;
    int cpu = 0;
    for (const Char *digit = argv[2]; *digit; ++digit) {
        if (*digit < '0' || *digit > '9')
            return -1;
        cpu = cpu * 10 + static_cast<int>(*digit - '0');
        // Checked after every digit, so cpu stays at 639 or below and cannot overflow; 64 is
        // refused, 007 gives 7.
        if (cpu > TWIN_HIGHEST_CPU)
            return -1;
    }
    return cpu;
}

} // namespace

int requested_cpu(int argc, const char *const *argv)
{
    return cpu_of(argc, argv);
}

int requested_cpu(int argc, const wchar_t *const *argv)
{
    return cpu_of(argc, argv);
}

void twin_usage()
{
    std::fprintf(stderr, "usage: a measurement twin takes no arguments, or --cpu N (0 to %d)\n",
                 TWIN_HIGHEST_CPU);
    std::exit(TWIN_USAGE_STATUS);
}
