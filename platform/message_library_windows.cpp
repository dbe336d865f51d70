// The localised message library on Windows, opened through kernel32.
#include "platform.h"

#include <cstring>
#include <windows.h>

namespace
{

constexpr std::size_t MESSAGE_MINIMUM_SIZE = 512;
constexpr WORD RESOURCE_TYPE_MESSAGE_TABLE = 11;
constexpr WORD MESSAGE_TABLE_NAME = 1;
constexpr std::size_t BLOCK_SIZE = 12;
constexpr std::size_t ENTRY_HEADER_SIZE = 4;

HMODULE message_library = nullptr;

std::uint32_t read32(const unsigned char *at)
{
    std::uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

std::uint16_t read16(const unsigned char *at)
{
    std::uint16_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

bool within(std::size_t size, std::size_t offset, std::size_t length)
{
    return offset <= size && length <= size - offset;
}

// FormatMessageA trusts every offset of the message table, so a damaged
// library could make it read outside the mapping: the extents of the
// resources, of the table and of each of its entries are checked first. The
// headers are sound, or the loader would not have mapped the library.
bool message_table_intact(HMODULE module, WORD language)
{
    // A library mapped as data is named by its address with low bits set.
    std::uintptr_t base = reinterpret_cast<std::uintptr_t>(module) & ~std::uintptr_t{3};
    auto dos_header = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    auto headers = reinterpret_cast<const IMAGE_NT_HEADERS64 *>(base + dos_header->e_lfanew);
    std::size_t image_size = headers->OptionalHeader.SizeOfImage;
    const IMAGE_DATA_DIRECTORY &resources =
        headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_RESOURCE];
    if (!within(image_size, resources.VirtualAddress, resources.Size))
        return false;

    HRSRC found = FindResourceExA(module, MAKEINTRESOURCEA(RESOURCE_TYPE_MESSAGE_TABLE),
                                  MAKEINTRESOURCEA(MESSAGE_TABLE_NAME), language);
    if (found == nullptr)
        return false;
    auto table = static_cast<const unsigned char *>(LoadResource(module, found));
    std::size_t size = SizeofResource(module, found);
    std::uintptr_t offset = reinterpret_cast<std::uintptr_t>(table) - base;
    if (table == nullptr || reinterpret_cast<std::uintptr_t>(table) < base ||
        !within(image_size, offset, size) || size < sizeof(std::uint32_t))
        return false;

    std::uint32_t blocks = read32(table);
    if (blocks > (size - sizeof(std::uint32_t)) / BLOCK_SIZE)
        return false;
    for (std::uint32_t block = 0; block < blocks; ++block) {
        const unsigned char *range = table + sizeof(std::uint32_t) + block * BLOCK_SIZE;
        std::uint32_t low_id = read32(range);
        std::uint32_t high_id = read32(range + 4);
        std::size_t entry = read32(range + 8);
        if (low_id > high_id)
            return false;
        for (std::uint64_t id = low_id; id <= high_id; ++id) {
            if (!within(size, entry, ENTRY_HEADER_SIZE))
                return false;
            std::uint16_t length = read16(table + entry);
            if (length < ENTRY_HEADER_SIZE || !within(size, entry, length))
                return false;
            entry += length;
        }
    }
    return true;
}

} // namespace

std::uint32_t thread_locale()
{
    return GetThreadLocale();
}

bool open_message_library(const char *name)
{
    // The loader's search is only sure to take folders apart at backslashes.
    char path[MAX_PATH];
    std::size_t length = std::strlen(name);
    if (length >= sizeof path)
        return false;
    for (std::size_t i = 0; i <= length; ++i)
        path[i] = name[i] == '/' ? '\\' : name[i];
    // Mapped as data and as an image resource, so that the library's entry
    // point is never called.
    message_library =
        LoadLibraryExA(path, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    return message_library != nullptr;
}

bool library_message(std::uint32_t id, std::uint32_t language, char *text, std::size_t capacity)
{
    if (message_library == nullptr || capacity == 0 ||
        !message_table_intact(message_library, static_cast<WORD>(language)))
        return false;
    char *message = nullptr;
    // Without IGNORE_INSERTS an insert such as %1 in a library text would
    // make FormatMessageA read arguments that were never passed.
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  message_library, id, language, reinterpret_cast<char *>(&message),
                                  MESSAGE_MINIMUM_SIZE, nullptr);
    if (length == 0)
        return false;
    std::size_t kept = length < capacity ? length : capacity - 1;
    std::memcpy(text, message, kept);
    text[kept] = '\0';
    LocalFree(message);
    return true;
}
