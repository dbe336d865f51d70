/*
 * Loads a resource library from disk into one static buffer and answers message lookups straight
 * from it. A load reads the file, pads it, checks its structure and only then marks the buffer as
 * usable; a lookup before that, or after a failed load, returns false. The locale functions share
 * no state with this and turn a locale name into a Windows locale number.
 */
#include "message_library_linux.h"

#include "library_path.h"
#include "pe_message_table.h"
#include "platform.h"

#include <clocale>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr std::uint32_t LOCALE_US_ENGLISH = 1033;
constexpr std::size_t SECTOR_SIZE = 512;

struct locale_entry {
    const char *name;
    std::uint32_t number;
};

constexpr locale_entry LOCALES[] = {
    {"en_US", 1033}, {"en_GB", 2057}, {"en_AU", 3081}, {"en_CA", 4105}, {"en_NZ", 5129},
    {"en_IE", 6153}, {"de_DE", 1031}, {"de_CH", 2055}, {"de_AT", 3079}, {"de_LU", 4103},
    {"de_LI", 5127}, {"fr_FR", 1036}, {"fr_BE", 2060}, {"fr_CA", 3084}, {"fr_CH", 4108},
    {"fr_LU", 5132}, {"it_IT", 1040}, {"it_CH", 2064}, {"es_ES", 3082}, {"es_MX", 2058},
    {"pt_BR", 1046}, {"pt_PT", 2070}, {"nl_NL", 1043}, {"nl_BE", 2067}, {"da_DK", 1030},
    {"sv_SE", 1053}, {"nb_NO", 1044}, {"fi_FI", 1035}, {"pl_PL", 1045}, {"cs_CZ", 1029},
    {"sk_SK", 1051}, {"hu_HU", 1038}, {"ru_RU", 1049}, {"uk_UA", 1058}, {"tr_TR", 1055},
    {"el_GR", 1032}, {"ja_JP", 1041}, {"ko_KR", 1042}, {"zh_CN", 2052}, {"zh_TW", 1028},
};

// Entries found by a lookup point into this buffer, so their text must be used before another load
// overwrites it.
unsigned char library_image[MESSAGE_LIBRARY_CAPACITY];
std::size_t library_size;
bool library_open;

} // namespace

std::uint32_t locale_number(const char *locale_name)
{
    if (locale_name == nullptr)
        return LOCALE_US_ENGLISH;
    for (const locale_entry &entry : LOCALES) {
        std::size_t length = std::strlen(entry.name);
        if (std::strncmp(locale_name, entry.name, length) != 0)
            continue;
        // The equal prefix proves that this index is at most the terminator. "de_DE.UTF-8" leaves
        // '.' here and gives 1031, while "de_DEX" leaves 'X' and the search goes on.
        char after = locale_name[length];
        if (after == '\0' || after == '.' || after == '@')
            return entry.number;
    }
    return LOCALE_US_ENGLISH;
}

std::uint32_t thread_locale()
{
    // Only the user's locale name is wanted; the program's own stays as it
    // was.
    char previous[256] = "C";
    // A later setlocale call may overwrite the string returned here, so it is copied; the array's
    // last byte stays zero.
    if (const char *current = std::setlocale(LC_MESSAGES, nullptr))
        std::strncpy(previous, current, sizeof previous - 1);
    // The name is looked up before the old locale is restored, for the same reason. If setlocale
    // fails it returns null, which becomes 1033.
    std::uint32_t number = locale_number(std::setlocale(LC_MESSAGES, ""));
    std::setlocale(LC_MESSAGES, previous);
    return number;
}

bool read_message_library(const char *path)
{
    // Cleared first, so that a failed load also closes a library loaded earlier.
    library_open = false;
    // A FIFO or a terminal in the library's place would block open or read,
    // and a terminal would become the process's own: only a regular file,
    // as the opened descriptor shows, counts as a library.
    int file = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file < 0)
        return false;
    struct stat status;
    if (fstat(file, &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::uint64_t>(status.st_size) > sizeof library_image) {
        close(file);
        return false;
    }
    library_size = 0;
    bool complete = false;
    for (;;) {
        ssize_t count =
            read(file, library_image + library_size, sizeof library_image - library_size);
        if (count <= 0) {
            complete = count == 0;
            break;
        }
        library_size += static_cast<std::size_t>(count);
        // With no room left, the next read would ask for 0 bytes and its result of 0 would pass
        // for the end of the file. Reading one byte more tells a file that fits exactly from one
        // that grew after the size check.
        if (library_size == sizeof library_image) {
            unsigned char beyond;
            complete = read(file, &beyond, 1) == 0;
            break;
        }
    }
    close(file);
    // The system's loader takes a file in whole sectors, the end of the last
    // one as zeros: sections may reach into it.
    std::size_t padded = (library_size + SECTOR_SIZE - 1) / SECTOR_SIZE * SECTOR_SIZE;
    // 1000 bytes read become 1024, the last 24 cleared of what an earlier load may have left.
    std::memset(library_image + library_size, 0, padded - library_size);
    library_size = padded;
    library_open = complete && pe_image_valid(library_image, library_size);
    return library_open;
}

bool open_message_library(const char *name)
{
    char executable[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", executable, sizeof executable);
    // readlink cuts a long path silently and adds no terminator, so a completely filled buffer
    // counts as failure.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof executable)
        return false;
    executable[length] = '\0';
    char path[PATH_MAX];
    return library_path(executable, name, '/', path, sizeof path) && read_message_library(path);
}

bool library_message(std::uint32_t id, std::uint32_t language, char *text, std::size_t capacity)
{
    message_entry entry;
    return library_open &&
           find_message_entry(library_image, library_size, FILE_LAYOUT, id, language, &entry) &&
           format_message_entry(entry, text, capacity);
}
