// The Linux reader of the message library, against libraries built from the
// message files here and damaged copies of them.
#include "library_path.h"
#include "message_library_linux.h"
#include "pe_message_table.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;

// The three folders are compiled in as macros, and the libraries in them must exist before the
// tests run.
const fs::path LIBRARIES = TAVIK_LIBRARIES;
const fs::path DAMAGED = TAVIK_DAMAGED;
const fs::path HOSTILE = TAVIK_HOSTILE;

constexpr std::uint32_t ID_BASE = 0x80000000;
constexpr std::uint32_t US_ENGLISH = 0x409;
// The numbers the gates print: 23, 24 and 47 for a processor refusal, 49 and 50 for a system
// refusal.
constexpr std::uint32_t GATE_MESSAGES[] = {23, 24, 47, 49, 50};

// A file that cannot be opened gives an empty vector and no error, so a caller that depends on the
// content has to check for that.
std::vector<unsigned char> file_bytes(const fs::path &path)
{
    std::ifstream file(path, std::ios::binary);
    // The stream buffer iterators hand over each byte as it is; formatted input would skip the
    // bytes that look like white space.
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Replaces an existing file. The stream is closed on return, so the file can be read back at once.
void write_file(const fs::path &path, const std::vector<unsigned char> &bytes)
{
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// The library's text of a message, or "(none)".
std::string message(std::uint32_t id, std::uint32_t language = US_ENGLISH)
{
    char text[512];
    // Asks the library that read_message_library took last. That is shared state, so a test has to
    // load its library before it calls this.
    return library_message(id, language, text, sizeof text) ? text : "(none)";
}

// ANSI entries come out byte for byte in their own encoding, UTF-16 entries as UTF-8. Message 60
// is stored both ways to show the difference.
TEST(MessageLibrary, TextsAsTheSystemFormatsThem)
{
    struct text_case {
        const char *library;
        std::uint32_t id;
        std::uint32_t language;
        const char *text;
    };
    // The literal is split because a hexadecimal escape takes all hexadecimal digits that follow:
    // "\xdfe" would be read as one escape. In code page 1252 the byte 0x80 is the euro sign.
    const char *const UMLAUTS_1252 = "Gr\xfc\xdf"
                                     "e aus K\xf6ln f\xfcr 5 \x80\r\n";
    const char *const UMLAUTS_UTF8 = "Grüße aus Köln für 5 €\r\n";
    const text_case CASES[] = {
        {"german.dll", ID_BASE + 23, US_ENGLISH,
         "Schwerer Fehler: Dieses Programm ist nicht fuer den Prozessor in Ihrem System "
         "erstellt.\r\n"},
        {"german.dll", ID_BASE + 24, US_ENGLISH, "Zulaessige Prozessoren: %s.\r\n"},
        {"german.dll", ID_BASE + 47, US_ENGLISH, "Intel(R)-Prozessoren mit SSE4.2 und POPCNT\r\n"},
        {"german.dll", ID_BASE + 50, US_ENGLISH,
         "Bitte pruefen Sie, ob Betriebssystem und Prozessor Intel(R) AVX unterstuetzen.\r\n"},
        {"german.dll", ID_BASE + 60, US_ENGLISH, UMLAUTS_1252},
        {"german-utf16.dll", ID_BASE + 49, US_ENGLISH,
         "Schwerer Fehler: Dieses Programm ist nicht fuer Ihr System erstellt.\r\n"},
        {"german-utf16.dll", ID_BASE + 60, US_ENGLISH, UMLAUTS_UTF8},
        {"irregular.dll", ID_BASE + 50, US_ENGLISH, "Bitte das Betriebssystem pruefen."},
        // Not in the table: between and beside its blocks, without the
        // severity bits, in another language.
        {"german.dll", ID_BASE + 25, US_ENGLISH, "(none)"},
        {"german.dll", ID_BASE + 22, US_ENGLISH, "(none)"},
        {"german.dll", ID_BASE + 61, US_ENGLISH, "(none)"},
        {"german.dll", 23, US_ENGLISH, "(none)"},
        {"german.dll", ID_BASE + 23, 0x407, "(none)"},
        {"irregular.dll", ID_BASE + 49, US_ENGLISH, "(none)"},
    };
    for (const text_case &c : CASES) {
        // For the id 23 without its upper bits the unsigned subtraction wraps to 2147483671, which
        // affects only the label.
        SCOPED_TRACE(std::string(c.library) + " " + std::to_string(c.id - ID_BASE));
        // Each case loads its library anew. Without it the lookup would say nothing about the
        // case, so a failure ends the test.
        ASSERT_TRUE(read_message_library((LIBRARIES / c.library).c_str()));
        EXPECT_EQ(message(c.id, c.language), c.text);
    }
}

// The entry only points at the text and does not own it; the text has to live until the formatting
// is done.
message_entry ansi(const char *text, std::size_t size)
{
    return {reinterpret_cast<const unsigned char *>(text), size, false};
}

// Writes each unit with its low byte first, as the library stores it: the euro sign, 0x20ac,
// becomes ac 20. No terminator is added.
std::vector<unsigned char> utf16_bytes(const std::u16string &text)
{
    std::vector<unsigned char> bytes;
    for (char16_t unit : text) {
        bytes.push_back(static_cast<unsigned char>(unit & 0xff));
        bytes.push_back(static_cast<unsigned char>(unit >> 8));
    }
    return bytes;
}

TEST(MessageLibrary, FormattingOfEntries)
{
    // A null text stands for an entry that must be turned down.
    struct format_case {
        std::string stored;
        bool utf16;
        std::size_t capacity;
        const char *text;
    };
    const std::u16string SMILE = u"\U0001F600";
    // The capacity includes the terminating zero. "ab\n" with 4 gives "ab", since "ab\r\n" needs 5
    // and a line end is not split. A lone "\r", a lone "\n" and the pair each become one "\r\n",
    // while "%r" puts in a bare "\r" that does not join with the "\n" after it.
    const format_case CASES[] = {
        // Inserts and other escapes stay as stored; line structure is made.
        {"a%%b%.c%!d%1e%bf%%", false, 64, "a%%b%.c%!d%1e%bf%%"},
        // A lone '%' at the end, even beyond what fits.
        {"a%%b%", false, 64, nullptr},
        {"%", false, 64, nullptr},
        {"abcdef%", false, 4, nullptr},
        {"x%ny%rz%tw", false, 64, "x\r\ny\rz\tw"},
        {"a\rb\nc\r\nd\n\re\r\r\nf%r\ng", false, 64, "a\r\nb\r\nc\r\nd\r\n\r\ne\r\n\r\nf\r\r\ng"},
        {"ab\n", false, 4, "ab"},
        {"vor%0nach", false, 64, "vor"},
        {std::string("Text\0Rest", 9), false, 64, "Text"},
        {"%0", false, 64, nullptr},
        {"", false, 64, nullptr},
        // Cut at whole characters.
        {"abcdef", false, 4, "abc"},
        {"ab%ncd", false, 4, "ab"},
        {"a", false, 1, nullptr},
    };
    for (const format_case &c : CASES) {
        SCOPED_TRACE(c.stored);
        // One byte more than the largest capacity. The fill shows whether the formatting writes
        // beyond what it was given.
        char text[64 + 1];
        std::memset(text, '#', sizeof text);
        bool found = format_message_entry(ansi(c.stored.data(), c.stored.size()), text, c.capacity);
        EXPECT_EQ(found, c.text != nullptr);
        if (found) {
            EXPECT_STREQ(text, c.text);
        }
        // Checked for refused entries too, since those may have written part of their text before
        // they failed.
        EXPECT_EQ(text[c.capacity], '#');
    }

    struct utf16_case {
        std::vector<unsigned char> stored;
        std::size_t capacity;
        const char *text;
    };
    // Five bytes, two units and a half. The last byte cannot form a unit and must be ignored.
    std::vector<unsigned char> odd = utf16_bytes(u"ab");
    odd.push_back('c');
    // A surrogate without its partner becomes "?". Characters are not split at the capacity: of
    // three umlauts of 2 bytes each, 4 bytes hold one and the zero, and "x" with the 4-byte smile
    // would need 6 where 5 are given.
    const utf16_case WIDE[] = {
        {utf16_bytes(u"Grüße € " + SMILE + u"%n"), 64, "Grüße € \U0001F600\r\n"},
        {utf16_bytes(u"a\xd800z"), 64, "a?z"},
        {utf16_bytes(u"a\xdc00z"), 64, "a?z"},
        {utf16_bytes(std::u16string(u"ok\0weg", 6)), 64, "ok"},
        {odd, 64, "ab"},
        {utf16_bytes(u"äöü"), 4, "ä"},
        {utf16_bytes(u"x" + SMILE), 5, "x"},
    };
    for (const utf16_case &c : WIDE) {
        SCOPED_TRACE(c.text);
        char text[64 + 1];
        std::memset(text, '#', sizeof text);
        // Stops the test on failure, because the buffer may then hold only the fill, without a
        // zero to end the comparison below.
        ASSERT_TRUE(
            format_message_entry({c.stored.data(), c.stored.size(), true}, text, c.capacity));
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(text[c.capacity], '#');
    }
}

TEST(MessageLibrary, EveryTruncationGivesTheWholeEntryOrNone)
{
    // The last has a UTF-16 entry of odd size and without a terminator at
    // the end of its table: cut there, the image ends with the entry.
    for (const fs::path &library : {LIBRARIES / "german.dll", LIBRARIES / "german-utf16.dll",
                                    HOSTILE / "utf16-odd-at-end.dll"}) {
        SCOPED_TRACE(library.filename().string());
        std::vector<unsigned char> image = file_bytes(library);
        // With an empty image the loop over the sizes would not run at all, and the test would
        // pass without having tried a cut.
        ASSERT_FALSE(image.empty());
        for (std::uint32_t number : GATE_MESSAGES) {
            message_entry whole;
            bool found = find_message_entry(image.data(), image.size(), FILE_LAYOUT,
                                            ID_BASE + number, US_ENGLISH, &whole);
            // All five messages are expected in each library, except for message 23 in
            // utf16-odd-at-end.dll.
            EXPECT_EQ(found, library.filename() != "utf16-odd-at-end.dll" || number != 23);
            for (std::size_t size = 0; size < image.size(); ++size) {
                // A copy of exactly size bytes, so that the sanitizers see
                // every read beyond it.
                std::vector<unsigned char> prefix(
                    image.begin(), image.begin() + static_cast<std::ptrdiff_t>(size));
                message_entry entry;
                if (find_message_entry(prefix.data(), size, FILE_LAYOUT, ID_BASE + number,
                                       US_ENGLISH, &entry)) {
                    ASSERT_TRUE(found) << size;
                    // The two entries point into different buffers, so their offsets are compared.
                    // Together with the size this rules out an entry that was moved or shortened
                    // by the cut.
                    ASSERT_EQ(entry.text - prefix.data(), whole.text - image.data()) << size;
                    ASSERT_EQ(entry.size, whole.size) << size;
                }
            }
        }
    }
}

TEST(MessageLibrary, DamagedLibrariesHoldNoMessage)
{
    std::vector<fs::path> files(fs::directory_iterator(DAMAGED), fs::directory_iterator{});
    // An empty folder would let the test pass without a single file.
    ASSERT_FALSE(files.empty());
    for (const fs::path &file : files) {
        SCOPED_TRACE(file.filename().string());
        // Turning the file down on loading is as good as holding no message. Only files that do
        // load have to answer each lookup with nothing.
        if (!read_message_library(file.c_str()))
            continue;
        for (std::uint32_t number : GATE_MESSAGES)
            EXPECT_EQ(message(ID_BASE + number), "(none)") << number;
    }
}

TEST(MessageLibrary, FilesThatAreNoLibrary)
{
    std::string pattern = (fs::path(testing::TempDir()) / "tavik-library-XXXXXX").string();
    // mkdtemp replaces the six X in place, so the pattern holds the name of the new folder
    // afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    fs::path folder = pattern;
    fs::create_directories(folder / "folder.dll");
    std::vector<unsigned char> image = file_bytes(LIBRARIES / "german.dll");
    // Fills the library with zeros up to the largest size allowed, which must still load. One more
    // byte, added below, must not.
    image.resize(MESSAGE_LIBRARY_CAPACITY);
    write_file(folder / "capacity.dll", image);
    image.push_back(0);
    write_file(folder / "too-big.dll", image);

    EXPECT_TRUE(read_message_library((folder / "capacity.dll").c_str()));
    EXPECT_EQ(message(ID_BASE + 47), "Intel(R)-Prozessoren mit SSE4.2 und POPCNT\r\n");
    for (const char *name : {"too-big.dll", "folder.dll", "missing.dll"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(read_message_library((folder / name).c_str()));
        // The first of these files is tried right after a good library was loaded, so a failed
        // read must also drop the library held before.
        EXPECT_EQ(message(ID_BASE + 47), "(none)");
    }
    fs::remove_all(folder);
}

TEST(MessageLibrary, LocaleNumbers)
{
    struct locale_case {
        const char *name;
        std::uint32_t number;
    };
    // A name counts as language and country, ended by the end of the name, "." or "@"; what
    // follows is ignored. "de" has no country and "de_DEU" goes on after it, so both get 1033, as
    // unknown names do.
    const locale_case CASES[] = {
        {nullptr, 1033},
        {"C", 1033},
        {"POSIX", 1033},
        {"C.UTF-8", 1033},
        {"", 1033},
        {"en_US.UTF-8", 1033},
        {"de_DE.UTF-8", 1031},
        {"de_DE", 1031},
        {"de_DE@euro", 1031},
        {"de_AT.ISO-8859-1", 3079},
        {"de_CH.utf8", 2055},
        {"en_GB.UTF-8", 2057},
        {"fr_CA.utf8", 3084},
        {"ja_JP.eucJP", 1041},
        {"zh_TW.Big5", 1028},
        {"de", 1033},
        {"de_DEU", 1033},
        {"xx_YY.UTF-8", 1033},
    };
    for (const locale_case &c : CASES) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        EXPECT_EQ(locale_number(c.name), c.number);
    }
}

// The German locale made for the test in a folder of its own, so that the
// German case runs whether or not the machine has the locale installed.
class ThreadLocale : public testing::Test
{
  protected:
    // Runs once before the tests of the class, since making a locale is slow compared with reading
    // it. The localedef program has to be installed.
    static void SetUpTestSuite()
    {
        std::string pattern = (fs::path(testing::TempDir()) / "tavik-locales-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        locales = pattern;
        std::string command =
            "localedef -i de_DE -f UTF-8 '" + (locales / "de_DE.UTF-8").string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    static void TearDownTestSuite()
    {
        fs::remove_all(locales);
    }
    // Static because the set-up of the suite runs without an object of the class.
    static fs::path locales;
};

fs::path ThreadLocale::locales;

TEST_F(ThreadLocale, ReadsTheUsersLocaleAndKeepsTheProgramsOwn)
{
    struct environment_case {
        const char *lc_all;
        std::uint32_t number;
    };
    const environment_case CASES[] = {
        {"C.UTF-8", 1033},
        {"POSIX", 1033},
        {"de_DE.UTF-8", 1031},
        // Not made here, so not there for the runtime library.
        {"fr_FR.UTF-8", 1033},
    };
    // The C library looks for compiled locales in this folder, so the result does not depend on
    // those of the machine.
    setenv("LOCPATH", locales.c_str(), 1);
    for (const environment_case &c : CASES) {
        SCOPED_TRACE(c.lc_all);
        // LC_ALL takes precedence over LC_MESSAGES and LANG, so settings of the user running the
        // test do not matter.
        setenv("LC_ALL", c.lc_all, 1);
        EXPECT_EQ(thread_locale(), c.number);
        // With a null pointer setlocale only reports the current locale. It must still be "C", the
        // one a program starts with: the user's locale is looked up without being set for the
        // process.
        EXPECT_STREQ(std::setlocale(LC_MESSAGES, nullptr), "C");
    }
    // The environment belongs to the whole process and would otherwise reach later tests.
    unsetenv("LC_ALL");
    unsetenv("LOCPATH");
}

TEST(MessageLibrary, PathBesideTheExecutable)
{
    struct path_case {
        const char *executable;
        char separator;
        std::size_t capacity;
        const char *path;
    };
    const char *const NAME = "1033/tavik_msg.dll";
    // The name is put in place of whatever follows the last separator, and its own "/" becomes
    // that separator. Without a separator there is no folder and no path. "/a/" has 3 characters
    // and the name 18, so with the zero 22 bytes are needed: 22 succeeds and 21 fails.
    const path_case CASES[] = {
        {"C:\\Programme\\tavik\\tavik-ext-sse42.exe", '\\', 64,
         "C:\\Programme\\tavik\\1033\\tavik_msg.dll"},
        {"/opt/tavik/bin/tavik-ext-sse42", '/', 64, "/opt/tavik/bin/1033/tavik_msg.dll"},
        // Only the system's own separator parts folders.
        {"/opt/ta\\vik/tavik-ext-avx", '/', 64, "/opt/ta\\vik/1033/tavik_msg.dll"},
        {"C:/tavik/tavik-ext-avx.exe", '\\', 64, nullptr},
        {"tavik-ext-avx", '/', 64, nullptr},
        // The path and its terminating zero must fit.
        {"/a/x", '/', 22, "/a/1033/tavik_msg.dll"},
        {"/a/x", '/', 21, nullptr},
    };
    for (const path_case &c : CASES) {
        SCOPED_TRACE(c.executable);
        char path[64];
        std::memset(path, '#', sizeof path);
        bool formed = library_path(c.executable, NAME, c.separator, path, c.capacity);
        EXPECT_EQ(formed, c.path != nullptr);
        if (formed) {
            EXPECT_STREQ(path, c.path);
        }
        // A capacity of 64 is the whole buffer, and there is no byte behind it to check.
        if (c.capacity < sizeof path) {
            EXPECT_EQ(path[c.capacity], '#');
        }
    }
}

} // namespace
