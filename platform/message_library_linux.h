// The localised message library on Linux: the same resource-only Windows
// library as on Windows, read as a file and searched by its message table.
#pragma once

#include <cstddef>
#include <cstdint>

// A larger file counts as no library: it is read into a fixed buffer. A
// multiple of the loader's sector size.
constexpr std::size_t MESSAGE_LIBRARY_CAPACITY = 1 << 20;

// Reads the library at path, as open_message_library does for the path it
// forms from the folder of the running executable.
bool read_message_library(const char *path);

// The Windows locale number of a locale name as setlocale gives it, such as
// "de_DE.UTF-8"; 1033 (US English) for C, POSIX and names not known here.
std::uint32_t locale_number(const char *locale_name);
