#include "platform.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void console_printf(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    int written = std::vprintf(format, arguments);
    va_end(arguments);
    // Through a pipe or into a file the runtime library would otherwise hold
    // the text back until the process ends. Some runtime libraries report a
    // failed write through the error indicator alone.
    if (written >= 0 && std::fflush(stdout) == 0 && !std::ferror(stdout))
        return;
    std::fprintf(stderr, OUTPUT_FAILURE_FORMAT, std::strerror(errno));
    std::_Exit(EXIT_OUTPUT_FAILED);
}
