// Where the message library is looked for: beside the running executable.
#pragma once

#include <cstddef>
#include <cstring>

// The path of name in the folder of the executable at executable_path, with
// the '/' of name written as separator, the system's own: not every loader
// takes folders apart at the other one. False if it does not fit capacity.
inline bool library_path(const char *executable_path, const char *name, char separator, char *path,
                         std::size_t capacity)
{
    const char *folder_end = std::strrchr(executable_path, separator);
    if (folder_end == nullptr)
        return false;
    std::size_t folder_length = static_cast<std::size_t>(folder_end + 1 - executable_path);
    std::size_t name_length = std::strlen(name);
    if (folder_length + name_length >= capacity)
        return false;
    std::memcpy(path, executable_path, folder_length);
    for (std::size_t i = 0; i <= name_length; ++i)
        path[folder_length + i] = name[i] == '/' ? separator : name[i];
    return true;
}
