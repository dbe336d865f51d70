// The gate: the classification of processors given by their register values,
// the reading of those registers and the verdicts of both gates on the fake
// platform, and the catalogue with a fake message library.
#include "gate.h"

#include "fake_platform.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <xmmintrin.h>

namespace
{

// The shift is made on an unsigned 32-bit one, so n may run from 0 to 31; bit(31) is 0x80000000. A
// larger n in one of the constants below does not compile, because the shift would not be a
// constant expression.
constexpr std::uint32_t bit(int n)
{
    return std::uint32_t{1} << n;
}

// Leaf 1 ECX.
constexpr std::uint32_t SSE3 = bit(0), PCLMULQDQ = bit(1), SSSE3 = bit(9), FMA = bit(12),
                        SSE41 = bit(19), SSE42 = bit(20), MOVBE = bit(22), POPCNT = bit(23),
                        AES = bit(25), OSXSAVE = bit(27), AVX = bit(28), F16C = bit(29);
// Leaf 7 EBX and leaf 0x80000001 ECX.
constexpr std::uint32_t BMI1 = bit(3), HLE = bit(4), AVX2 = bit(5), BMI2 = bit(8), RTM = bit(11);
// Has the same value as AVX2, 0x20, but belongs to another register. A mask means something only
// together with its register, so LZCNT must not be tested against leaf 7 or joined into
// AVX2_GROUP.
constexpr std::uint32_t LZCNT = bit(5);
// Only the leaf 7 part of what LEVEL_AVX2 needs: bits 3, 4, 5, 8 and 11, which is 0x938. FMA in
// leaf 1 and LZCNT in the extended leaf are needed as well and have to be given separately in a
// row.
constexpr std::uint32_t AVX2_GROUP = AVX2 | BMI1 | BMI2 | HLE | RTM;

// In XCR0 bit 1 stands for the SSE state and bit 2 for the AVX state. 0x7 has both, 0x3 lacks bit
// 2 and 0x5 lacks bit 1; AVX counts as usable only with both set.
constexpr std::uint64_t XCR0_SSE_AVX = 0x7, XCR0_WITHOUT_AVX = 0x3, XCR0_WITHOUT_SSE = 0x5;
// Leaf 1 EDX as the processors below report it; the gate does not read it.
constexpr std::uint32_t EDX = 0x078bfbfd;

// The family field is bits 8 to 11 of the signature, so 0x600 is family 6 with the other fields
// zero. In 0x0fff36ff below, the same four bits also hold 6.
constexpr std::uint32_t P6 = 0x600;
// Family field 6 with the extended family, the processor type and the model
// fields all set.
constexpr std::uint32_t P6_AMONG_OTHER_FIELDS = 0x0fff36ff;
// Family field 15 with extended family 1: the extended field is not read.
constexpr std::uint32_t NETBURST_EXTENDED = 0x100f00;

// Contains neither OSXSAVE nor AVX, so a row built on it alone stays at LEVEL_AES_PCLMULQDQ. Rows
// that are to get further add those bits themselves.
constexpr std::uint32_t WESTMERE = SSE3 | SSSE3 | SSE41 | SSE42 | POPCNT | AES | PCLMULQDQ;
// The leaf 1 part alone. A row reaches LEVEL_AVX2 with it only if leaf 7, the extended leaf and
// XCR0 are filled to match; with the first two zero it ends at LEVEL_AVX_F16C.
constexpr std::uint32_t HASWELL = WESTMERE | MOVBE | FMA | OSXSAVE | AVX | F16C;

enum verdict { REFUSED, ADMITTED };

// One row of the table: the register values a processor reports and what the code under test has
// to make of them. Rows are filled by position, so a field that is added or moved changes the
// meaning of the values after it in each row.
struct processor {
    const char *name;
    // If false, the register values of the row are still installed in the fake. A reader that
    // ignored the missing CPUID would then pick up values that look like a full processor.
    bool cpuid;
    // Needs at least 12 characters, since reported() copies three groups of four bytes from it
    // without looking for the end.
    const char *vendor;
    // Goes to EAX of leaf 0. With 0 here the row is expected at LEVEL_BASIC although its feature
    // bits are all set, because leaf 1 is not there to be believed.
    std::uint32_t highest_leaf;
    std::uint32_t signature;
    std::uint32_t leaf1_ecx;
    std::uint32_t leaf1_edx;
    std::uint32_t leaf7_ebx;
    std::uint32_t extended_ecx;
    // What the fake holds for XGETBV, also in rows where OSXSAVE is clear. In those rows the value
    // must not be read.
    std::uint64_t xcr0;
    std::uint32_t level;
    // Does not follow from the level alone. "SSE4.2 and POPCNT alone" has LEVEL_SSE42_POPCNT and
    // is refused, since SSE3, SSSE3 and SSE4.1 are missing.
    verdict sse42;
    // Follows the level: rows at LEVEL_AVX, LEVEL_AVX_F16C and LEVEL_AVX2 are admitted, the others
    // refused, whatever older extensions are missing.
    verdict avx;
};

// A level names the highest group found, not a promise that the lower ones are there: OSXSAVE and
// AVX alone give LEVEL_AVX. Raw values can be read bit by bit: 0x80000201 in the Conroe row has
// bits 0 and 9, SSE3 and SSSE3, and so LEVEL_SSSE3. Rows that differ in one bit from a neighbour
// pin the border between two levels. Names must stay unique, and those passed to named() must not
// change alone.
const processor PROCESSORS[] = {
    // clang-format off
    {"no CPUID, registers of a full Intel", false, "GenuineIntel", 13, 0x306c3, HASWELL, EDX, AVX2_GROUP, LZCNT, XCR0_SSE_AVX, LEVEL_BASIC, REFUSED, REFUSED},
    {"this machine's EPYC", true, "AuthenticAMD", 16, 0xa00f11, 0xfffa3203, 0x178bfbfd, 0x219c07ab, 0x004003f3, 0x207, LEVEL_BASIC, REFUSED, REFUSED},
    {"another vendor on family 6 with all", true, "AuthenticAMD", 13, P6, HASWELL, EDX, AVX2_GROUP, LZCNT, XCR0_SSE_AVX, LEVEL_BASIC, REFUSED, REFUSED},
    {"vendor one letter off", true, "GenuineIotel", 13, P6, HASWELL, EDX, AVX2_GROUP, LZCNT, XCR0_SSE_AVX, LEVEL_BASIC, REFUSED, REFUSED},
    {"highest basic leaf 0", true, "GenuineIntel", 0, P6, HASWELL, EDX, AVX2_GROUP, LZCNT, XCR0_SSE_AVX, LEVEL_BASIC, REFUSED, REFUSED},
    {"family 5", true, "GenuineIntel", 1, 0x500, HASWELL, EDX, 0, 0, XCR0_SSE_AVX, LEVEL_BASIC, REFUSED, REFUSED},
    {"family 15 with SSE3 and all", true, "GenuineIntel", 13, NETBURST_EXTENDED, HASWELL, EDX, AVX2_GROUP, LZCNT, XCR0_SSE_AVX, LEVEL_SSE3, REFUSED, REFUSED},
    {"family 15 without SSE3", true, "GenuineIntel", 5, 0xf27, 0, EDX, 0, 0, 0, LEVEL_BASIC, REFUSED, REFUSED},
    {"family 6 without features", true, "GenuineIntel", 2, P6, 0, EDX, 0, 0, 0, LEVEL_BASIC, REFUSED, REFUSED},
    {"SSE3", true, "GenuineIntel", 5, P6, SSE3, EDX, 0, 0, 0, LEVEL_SSE3, REFUSED, REFUSED},
    {"qemu's Conroe: SSSE3", true, "GenuineIntel", 10, 0x6f3, 0x80000201, EDX, 0, 1, 0, LEVEL_SSSE3, REFUSED, REFUSED},
    {"SSSE3 and MOVBE without SSE4.1", true, "GenuineIntel", 10, 0x106ca, SSE3 | SSSE3 | MOVBE, EDX, 0, 0, 0, LEVEL_MOVBE, REFUSED, REFUSED},
    {"MOVBE with SSE4.1", true, "GenuineIntel", 10, P6, SSE3 | SSSE3 | MOVBE | SSE41, EDX, 0, 0, 0, LEVEL_SSE41, REFUSED, REFUSED},
    {"SSE4.2 without POPCNT", true, "GenuineIntel", 10, P6, SSE3 | SSSE3 | SSE41 | SSE42, EDX, 0, 0, 0, LEVEL_SSE41, REFUSED, REFUSED},
    {"POPCNT without SSE4.2", true, "GenuineIntel", 10, P6, SSE3 | SSSE3 | SSE41 | POPCNT, EDX, 0, 0, 0, LEVEL_SSE41, REFUSED, REFUSED},
    {"qemu's Nehalem: SSE4.2 and POPCNT", true, "GenuineIntel", 11, 0x106a3, 0x80982201, EDX, 0, 1, 0, LEVEL_SSE42_POPCNT, ADMITTED, REFUSED},
    {"SSE4.2 and POPCNT alone", true, "GenuineIntel", 11, P6, SSE42 | POPCNT, EDX, 0, 0, 0, LEVEL_SSE42_POPCNT, REFUSED, REFUSED},
    {"SSE3 to SSE4.2 and POPCNT, other signature fields set", true, "GenuineIntel", 11, P6_AMONG_OTHER_FIELDS, SSE3 | SSSE3 | SSE41 | SSE42 | POPCNT, EDX, 0, 0, 0, LEVEL_SSE42_POPCNT, ADMITTED, REFUSED},
    {"qemu's Westmere without SSE4.2", true, "GenuineIntel", 11, 0x206c1, 0x82982203 & ~SSE42, EDX, 0, 1, 0, LEVEL_AES_PCLMULQDQ, REFUSED, REFUSED},
    {"AES without PCLMULQDQ", true, "GenuineIntel", 11, P6, SSE3 | SSSE3 | SSE41 | SSE42 | POPCNT | AES, EDX, 0, 0, 0, LEVEL_SSE42_POPCNT, ADMITTED, REFUSED},
    {"AES and PCLMULQDQ without SSE4.2 and POPCNT", true, "GenuineIntel", 11, P6, SSE3 | SSSE3 | SSE41 | AES | PCLMULQDQ, EDX, 0, 0, 0, LEVEL_AES_PCLMULQDQ, REFUSED, REFUSED},
    {"AVX while OSXSAVE is clear", true, "GenuineIntel", 13, P6, WESTMERE | AVX | F16C, EDX, AVX2_GROUP, LZCNT, XCR0_SSE_AVX, LEVEL_AES_PCLMULQDQ, ADMITTED, REFUSED},
    {"AVX while XCR0 lacks the AVX state", true, "GenuineIntel", 13, P6, WESTMERE | OSXSAVE | AVX, EDX, 0, 0, XCR0_WITHOUT_AVX, LEVEL_AES_PCLMULQDQ, ADMITTED, REFUSED},
    {"AVX while XCR0 lacks the SSE state", true, "GenuineIntel", 13, P6, WESTMERE | OSXSAVE | AVX, EDX, 0, 0, XCR0_WITHOUT_SSE, LEVEL_AES_PCLMULQDQ, ADMITTED, REFUSED},
    {"AVX state enabled, AVX not reported", true, "GenuineIntel", 13, P6, WESTMERE | OSXSAVE, EDX, 0, 0, XCR0_SSE_AVX, LEVEL_AES_PCLMULQDQ, ADMITTED, REFUSED},
    {"usable AVX alone", true, "GenuineIntel", 13, P6, OSXSAVE | AVX, EDX, 0, 0, XCR0_SSE_AVX, LEVEL_AVX, REFUSED, ADMITTED},
    {"qemu's SandyBridge: usable AVX", true, "GenuineIntel", 13, 0x206a1, 0x9e982203, EDX, 0, 1, XCR0_SSE_AVX, LEVEL_AVX, ADMITTED, ADMITTED},
    {"qemu's SandyBridge without SSE4.2 and AES", true, "GenuineIntel", 13, 0x206a1, 0x9e982203 & ~SSE42 & ~AES, EDX, 0, 1, XCR0_SSE_AVX, LEVEL_AVX, REFUSED, ADMITTED},
    {"usable AVX and F16C", true, "GenuineIntel", 13, P6, WESTMERE | OSXSAVE | AVX | F16C, EDX, 0, 0, XCR0_SSE_AVX, LEVEL_AVX_F16C, ADMITTED, ADMITTED},
    {"F16C without usable AVX", true, "GenuineIntel", 13, P6, WESTMERE | OSXSAVE | AVX | F16C, EDX, 0, 0, XCR0_WITHOUT_AVX, LEVEL_AES_PCLMULQDQ, ADMITTED, REFUSED},
    {"qemu's Haswell: no HLE and RTM", true, "GenuineIntel", 13, 0x306c4, 0xfed83203, EDX, 0x3a9, 0x21, XCR0_SSE_AVX, LEVEL_AVX_F16C, ADMITTED, ADMITTED},
    {"the AVX2 group", true, "GenuineIntel", 13, 0x306c3, HASWELL, EDX, AVX2_GROUP, LZCNT, XCR0_SSE_AVX, LEVEL_AVX2, ADMITTED, ADMITTED},
    {"the AVX2 group without F16C", true, "GenuineIntel", 13, P6, HASWELL & ~F16C, EDX, AVX2_GROUP, LZCNT, XCR0_SSE_AVX, LEVEL_AVX2, ADMITTED, ADMITTED},
    {"the AVX2 group without RTM", true, "GenuineIntel", 13, P6, HASWELL, EDX, AVX2_GROUP & ~RTM, LZCNT, XCR0_SSE_AVX, LEVEL_AVX_F16C, ADMITTED, ADMITTED},
    {"the AVX2 group without usable AVX", true, "GenuineIntel", 13, P6, HASWELL & ~OSXSAVE, EDX, AVX2_GROUP, LZCNT, XCR0_SSE_AVX, LEVEL_AES_PCLMULQDQ, ADMITTED, REFUSED},
    // clang-format on
};

// Searches the table in order and gives the first row of that name. The reference points into the
// table, so it stays valid for the whole run; callers that want to alter a row copy it first.
const processor &named(const std::string &name)
{
    for (const processor &p : PROCESSORS)
        if (p.name == name)
            return p;
    // A name that matches no row is a mistake in the test itself. Ending the program makes it
    // visible at once, where a default row could let a test pass for the wrong reason.
    std::abort();
}

// The registers of the row as its processor reports them through CPUID and
// XGETBV, whether or not it has CPUID.
processor_registers reported(const processor &p)
{
    // The braces set all registers to zero, so what the lines below leave out has a defined value
    // when it is compared or printed.
    processor_registers registers{};
    registers.leaf0.eax = p.highest_leaf;
    // CPUID spreads the vendor over EBX, EDX and ECX in this order, not in the order of the
    // register names: "GenuineIntel" becomes "Genu" in EBX, "ineI" in EDX and "ntel" in ECX.
    std::memcpy(&registers.leaf0.ebx, p.vendor, 4);
    std::memcpy(&registers.leaf0.edx, p.vendor + 4, 4);
    std::memcpy(&registers.leaf0.ecx, p.vendor + 8, 4);
    // The four values are EAX, EBX, ECX and EDX; the signature is in EAX.
    registers.leaf1 = {p.signature, 0, p.leaf1_ecx, p.leaf1_edx};
    registers.leaf7 = {0, p.leaf7_ebx, 0, 0};
    registers.extended = {0, 0, p.extended_ecx, 0};
    registers.xcr0 = p.xcr0;
    return registers;
}

// What the classification is given for the row: a processor without CPUID
// reads as zeros.
processor_registers registers_of(const processor &p)
{
    return p.cpuid ? reported(p) : processor_registers{};
}

// Turns the registers into one line, so that two sets can be compared with EXPECT_EQ and a failure
// shows the differing values. It has to name each register: one left out here would differ
// unnoticed.
std::string describe(const processor_registers &r)
{
    // The longest line has 57 characters of fixed text, 16 registers of 8 digits and 16 digits of
    // XCR0, 201 in all, so nothing is cut off.
    char text[256];
    std::snprintf(text, sizeof text,
                  "leaf 0 %x %x %x %x, leaf 1 %x %x %x %x, leaf 7 %x %x %x %x, "
                  "0x80000001 %x %x %x %x, xcr0 %llx",
                  r.leaf0.eax, r.leaf0.ebx, r.leaf0.ecx, r.leaf0.edx, r.leaf1.eax, r.leaf1.ebx,
                  r.leaf1.ecx, r.leaf1.edx, r.leaf7.eax, r.leaf7.ebx, r.leaf7.ecx, r.leaf7.edx,
                  r.extended.eax, r.extended.ebx, r.extended.ecx, r.extended.edx,
                  static_cast<unsigned long long>(r.xcr0));
    return text;
}

// Makes the fake platform this processor and forgets the previous one. It takes the registers from
// reported(), not from registers_of(), so a processor without CPUID still has values that a wrong
// read would bring to light.
void install(const processor &p)
{
    // Also empties the recorded calls and the messages. Texts for the library therefore have to be
    // added after install(), and calls counted after it are those of the new processor only.
    fake = {};
    fake.cpuid_present = p.cpuid;
    processor_registers registers = reported(p);
    fake.cpuid_leaves[{0, 0}] = registers.leaf0;
    fake.cpuid_leaves[{1, 0}] = registers.leaf1;
    fake.cpuid_leaves[{7, 0}] = registers.leaf7;
    fake.cpuid_leaves[{0x80000001, 0}] = registers.extended;
    fake.xcr0 = registers.xcr0;
    // Zero means that no level is stored yet. Without this line the next gate would judge the new
    // processor by the level of the one before.
    feature_level = 0;
}

// Counts the recorded operations that begin with the prefix. An empty prefix matches each of them
// and gives the total. The space at the end of "read_cpuid 0 " closes the number, so that only
// leaf 0 is counted.
int count_calls(const std::string &prefix)
{
    int count = 0;
    for (const fake_call &call : fake.calls)
        count += call.operation.compare(0, prefix.size(), prefix) == 0;
    return count;
}

// What is left of a child process for the test to look at. The status alone does not tell a silent
// end from one with messages, so the output is kept beside it.
struct child_run {
    // The exit status, or -1 if the child did not exit.
    int status;
    // Standard output only; what the child writes to standard error goes where that of the test
    // goes.
    std::string output;
    std::string operations;
};

// Reads until the end of the pipe and closes the descriptor, which the caller must not use
// afterwards. The end comes only when all write ends are closed, so the caller has to close its
// own copy first.
std::string read_all(int descriptor)
{
    std::string text;
    char buffer[4096];
    // A count of 0 is the end and a negative one an error; both stop the loop. The text is
    // appended by count, so zero bytes in it are kept.
    for (ssize_t count; (count = read(descriptor, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(count));
    close(descriptor);
    return text;
}

// A global, because a function registered with atexit takes no arguments. It is set in the child
// only and stays -1 in the test process.
int operations_descriptor = -1;

// Runs during exit in the child and writes one line for each recorded call. A child killed by a
// signal does not get here, and its list stays empty.
void send_operations()
{
    for (const fake_call &call : fake.calls) {
        std::string line = call.operation + "\n";
        if (write(operations_descriptor, line.data(), line.size()) < 0)
            break;
    }
}

// Runs action in a child process, which ends as the action ends it or with
// status 0. The catalogue is process-wide and searches once per process;
// this process never looks a message up, so each child starts with the
// catalogue as it is when a process starts.
child_run run_in_child(const std::function<void()> &action)
{
    // Two pipes keep the list of operations apart from the printed text, which the tests compare
    // exactly.
    int output_pipe[2], operations_pipe[2];
    if (pipe(output_pipe) != 0 || pipe(operations_pipe) != 0)
        std::abort();
    // Text still in the buffer would be copied by fork, and the child would write it into its pipe
    // as if the action had printed it.
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        // From here on printf in the child goes to the pipe. The original descriptor is then
        // closed, since standard output now holds the pipe open.
        dup2(output_pipe[1], STDOUT_FILENO);
        close(output_pipe[0]);
        close(output_pipe[1]);
        close(operations_pipe[0]);
        operations_descriptor = operations_pipe[1];
        // Registered after fork, so only the child has the handler and the test process does not
        // send anything when it ends.
        std::atexit(send_operations);
        action();
        // Keeps the child from returning into the test framework and running the remaining tests a
        // second time. Unlike _exit it also flushes standard output and calls send_operations.
        std::exit(0);
    }
    // The parent's copies of the write ends must go before reading, or read_all would wait for an
    // end that never comes.
    close(output_pipe[1]);
    close(operations_pipe[1]);
    child_run run;
    // The output is read to its end first, while the operations wait in the other pipe. Their list
    // has to stay within what a pipe holds: a child blocked on writing it would not close its
    // output, and both processes would wait.
    run.output = read_all(output_pipe[0]);
    run.operations = read_all(operations_pipe[0]);
    int status;
    // Comes after the reading, because a child with more output than the pipe holds cannot end
    // until someone reads it.
    waitpid(child, &status, 0);
    // A child ended by a signal gets -1. An exit status lies between 0 and 255, so a crash cannot
    // pass for an admission or a refusal.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Written out in full instead of being put together from the catalogue, so that a change of a
// built-in text shows up here. Between the empty lines stand message 23 and message 24, with
// message 47 inserted in the latter.
const std::string PROCESSOR_REFUSAL_LINES =
    "\n"
    "Fatal Error: This program was not built to run on the processor in your system.\n"
    "The allowed processors are: Intel(R) processors with SSE4.2 and POPCNT instructions "
    "support.\n"
    "\n";
// Messages 49 and 50 between two empty lines. Neither takes an argument.
const std::string SYSTEM_REFUSAL_LINES =
    "\n"
    "Fatal Error: This program was not built to run in your system.\n"
    "Please verify that both the operating system and the processor support Intel(R) AVX.\n"
    "\n";

// The classification works on the given registers alone, so the fake platform is not set up here
// and no child is needed.
TEST(Classification, GivesEachProcessorItsLevel)
{
    for (const processor &p : PROCESSORS) {
        SCOPED_TRACE(p.name);
        EXPECT_EQ(level_of_registers(registers_of(p)), p.level);
    }
}

// Takes one feature at a time from a processor that has the whole group. AVX, its enabled state
// and F16C stay, so each case must fall back to LEVEL_AVX_F16C and no further.
TEST(Classification, EveryFeatureOfTheAvx2GroupIsNeeded)
{
    const processor &full = named("the AVX2 group");
    struct feature {
        const char *name;
        // A pointer to the field that holds the bit, since the seven features lie in three
        // registers. The same loop can then clear each of them.
        std::uint32_t processor::*reg;
        std::uint32_t mask;
    };
    const feature FEATURES[] = {
        {"AVX2", &processor::leaf7_ebx, AVX2}, {"BMI1", &processor::leaf7_ebx, BMI1},
        {"BMI2", &processor::leaf7_ebx, BMI2}, {"HLE", &processor::leaf7_ebx, HLE},
        {"RTM", &processor::leaf7_ebx, RTM},   {"LZCNT", &processor::extended_ecx, LZCNT},
        {"FMA", &processor::leaf1_ecx, FMA},
    };
    for (const feature &f : FEATURES) {
        SCOPED_TRACE(f.name);
        // A copy, so that one feature is missing at a time and the table is left as it is.
        processor without = full;
        without.*f.reg &= ~f.mask;
        EXPECT_EQ(level_of_registers(registers_of(without)), LEVEL_AVX_F16C);
    }
}

// Compares both what is read and how often. XGETBV faults on a processor whose OSXSAVE bit is
// clear, so calling it and dropping the result would not be enough.
TEST(Classification, ReadsCpuidOnlyWhereItExistsAndXgetbvOnlyWithOsxsave)
{
    for (const processor &p : PROCESSORS) {
        SCOPED_TRACE(p.name);
        install(p);
        processor_registers expected = registers_of(p);
        // The first row has OSXSAVE among its values but no CPUID to report it, so the bit counts
        // only together with CPUID.
        bool osxsave = p.cpuid && (p.leaf1_ecx & OSXSAVE);
        // The row "AVX while OSXSAVE is clear" holds 0x7 in the fake; reading 0 shows that the
        // value was not fetched.
        if (!osxsave)
            expected.xcr0 = 0;
        EXPECT_EQ(describe(read_processor_registers()), describe(expected));
        // One call each for leaf 0, leaf 1, leaf 7 and leaf 0x80000001. Four are expected even
        // where the highest basic leaf is 0: judging that limit is left to the classification.
        EXPECT_EQ(count_calls("read_cpuid"), p.cpuid ? 4 : 0);
        EXPECT_EQ(count_calls("read_xcr0"), osxsave ? 1 : 0);
    }
}

// Both gates on the processor, each in a child, as the deliverables call them.
void expect_verdicts(const processor &p)
{
    struct gate {
        std::uint32_t level;
        refusal_form form;
        std::uint32_t extensions;
        verdict expected;
        // A reference to one of the two constants above, which outlive the loop.
        const std::string &refusal;
    };
    for (const gate &g :
         {gate{LEVEL_SSE42_POPCNT, PROCESSOR_REFUSAL, SSE42_TARGET_EXTENSIONS, p.sse42,
               PROCESSOR_REFUSAL_LINES},
          gate{LEVEL_AVX, SYSTEM_REFUSAL, NO_EXTENSIONS, p.avx, SYSTEM_REFUSAL_LINES}}) {
        SCOPED_TRACE(g.form == PROCESSOR_REFUSAL ? "SSE4.2 gate" : "AVX gate");
        // A refusal ends the process, so each gate gets its own child. The processor is installed
        // inside it, and the fake of the test process stays as it was.
        child_run run = run_in_child([&] {
            install(p);
            processor_gate(g.level, g.form, g.extensions);
        });
        if (g.expected == ADMITTED) {
            // An admitted gate returns, and run_in_child then ends the child with 0. Nothing may
            // have been printed on the way.
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.output, "");
        } else {
            // The exact status matters: a child that crashed would have -1 and must not count as
            // refused.
            EXPECT_EQ(run.status, EXIT_REFUSED);
            EXPECT_EQ(run.output, g.refusal);
        }
    }
}

TEST(ProcessorGate, GivesBothVerdictsForEachProcessor)
{
    for (const processor &p : PROCESSORS) {
        SCOPED_TRACE(p.name);
        expect_verdicts(p);
    }
}

// A processor at the SSE4.2 gate's level that lacks one of the extensions
// that code built for SSE4.2 with POPCNT uses would fault in it: the SSE4.2
// gate refuses it, the AVX gate's verdict stays.
TEST(ProcessorGate, Sse42GateNeedsEveryExtensionOfItsTarget)
{
    // Three processors at rising levels, all admitted by the SSE4.2 gate. The higher ones matter
    // because their level does not drop with a missing older extension: usable AVX without SSE4.2
    // is still LEVEL_AVX, and only the check of the extensions can refuse it.
    const processor WITH_ALL[] = {
        // clang-format off
        {"SSE4.2 and POPCNT", true, "GenuineIntel", 11, P6, SSE3 | SSSE3 | SSE41 | SSE42 | POPCNT, EDX, 0, 0, 0, LEVEL_SSE42_POPCNT, ADMITTED, REFUSED},
        {"AES and PCLMULQDQ", true, "GenuineIntel", 11, P6, WESTMERE, EDX, 0, 0, 0, LEVEL_AES_PCLMULQDQ, ADMITTED, REFUSED},
        {"usable AVX", true, "GenuineIntel", 13, P6, WESTMERE | OSXSAVE | AVX, EDX, 0, 0, XCR0_SSE_AVX, LEVEL_AVX, ADMITTED, ADMITTED},
        // clang-format on
    };
    const std::pair<const char *, std::uint32_t> EXTENSIONS[] = {
        {"SSE3", SSE3}, {"SSSE3", SSSE3}, {"SSE4.1", SSE41}, {"SSE4.2", SSE42}, {"POPCNT", POPCNT}};
    for (const processor &all : WITH_ALL) {
        SCOPED_TRACE(all.name);
        // The complete processor is checked first, so that a refusal below can only come from the
        // one bit taken away.
        expect_verdicts(all);
        for (auto [extension, mask] : EXTENSIONS) {
            SCOPED_TRACE(std::string("without ") + extension);
            processor lacking = all;
            lacking.leaf1_ecx &= ~mask;
            // The expected level is left as it was, although it may no longer fit; expect_verdicts
            // does not look at it. The AVX verdict is kept on purpose.
            lacking.sse42 = REFUSED;
            expect_verdicts(lacking);
        }
    }
}

// Runs in the test process itself, since both gates are expected to return. A refusal here would
// end the whole test program.
TEST(ProcessorGate, AdmissionClassifiesOnceAndTouchesNothingElse)
{
    install(named("the AVX2 group"));
    // MXCSR holds the rounding, flush-to-zero and exception bits of SSE arithmetic. A gate that
    // changed them would alter the results of the program it admits.
    unsigned control = _mm_getcsr();
    testing::internal::CaptureStdout();
    processor_gate(LEVEL_AVX, SYSTEM_REFUSAL, NO_EXTENSIONS);
    // The second gate finds the level stored by the first, so leaf 0 is read once for both.
    processor_gate(LEVEL_SSE42_POPCNT, PROCESSOR_REFUSAL, SSE42_TARGET_EXTENSIONS);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(_mm_getcsr(), control);
    EXPECT_EQ(count_calls("read_cpuid 0 "), 1);
    // The total equals the sum of these three kinds only if nothing else was called. A search for
    // the message library, for example, would make the total larger.
    EXPECT_EQ(count_calls(""), count_calls("cpuid_available") + count_calls("read_cpuid") +
                                   count_calls("read_xcr0"));

    // A stored level is not classified again.
    install(named("no CPUID, registers of a full Intel"));
    // Classifying this processor would give LEVEL_BASIC and a refusal. Only a gate that relies on
    // the stored level returns here without a call.
    feature_level = LEVEL_AVX;
    processor_gate(LEVEL_AVX, SYSTEM_REFUSAL, NO_EXTENSIONS);
    EXPECT_EQ(count_calls(""), 0);
}

// Added to a message number to form its id in the library: message 23 is 0x80000017, which appears
// as 2147483671 in the list of operations.
constexpr std::uint32_t ID_BASE = 0x80000000;
// The same number as the 1033 in the lists of operations and in the folder name.
constexpr std::uint32_t US_ENGLISH = 0x409;

// Puts a text into the fake library under the key that the catalogue asks for. Call it after the
// fake has been reset, or the text is wiped again.
void library_text(std::int32_t number, std::string text)
{
    fake.messages[{ID_BASE + static_cast<std::uint32_t>(number), US_ENGLISH}] = std::move(text);
}

// The locale number chooses the folder of the library only. The texts in it are asked for in US
// English, 1033, even when the folder is 1031.
TEST(Catalogue, SearchesOnceAtTheFirstLookupByLocaleNumber)
{
    child_run run = run_in_child([] {
        fake = {};
        fake.locale = 1031;
        fake.message_library_present = true;
        library_text(23, "Schwerer Fehler\r\n");
        // Message 0 gives an empty line and is not looked up in the library: its id, 2147483648,
        // is missing from the operations below.
        print_message(0, 0);
        std::printf("%s|", message_text(23));
        // The library has no text for 49, so the built-in one appears. The bars mark where each
        // text ends and would expose a line end left on it.
        std::printf("%s|", message_text(49));
        std::printf("%s|\n", message_text(23));
    });
    EXPECT_EQ(run.output, "\nSchwerer Fehler|Fatal Error: This program was not built to run in "
                          "your system.|Schwerer Fehler|\n");
    // The locale and the library are asked for once, but each lookup goes to the library again,
    // message 23 twice.
    EXPECT_EQ(run.operations, "thread_locale\n"
                              "open_message_library 1031/tavik_msg.dll\n"
                              "library_message 2147483671 1033\n"
                              "library_message 2147483697 1033\n"
                              "library_message 2147483671 1033\n");
}

TEST(Catalogue, FailedSearchIsNotRepeated)
{
    child_run run = run_in_child([] {
        fake = {};
        fake.message_library_present = false;
        std::printf("%s|", message_text(23));
        // The library turns up only after the first search has failed. The second lookup must
        // still give the built-in text, and the operations show neither a second search nor a
        // lookup.
        fake.message_library_present = true;
        library_text(23, "Schwerer Fehler\r\n");
        std::printf("%s|", message_text(23));
    });
    EXPECT_EQ(run.output, "Fatal Error: This program was not built to run on the processor in "
                          "your system.|Fatal Error: This program was not built to run on the "
                          "processor in your system.|");
    EXPECT_EQ(run.operations, "thread_locale\nopen_message_library 1033/tavik_msg.dll\n");
}

// Exactly one "\r\n" is cut, and only as a pair at the very end. "Text\r\n\r\n" keeps its first
// line end, and a lone "\n" or "\r" stays.
TEST(Catalogue, LibraryTextsLoseOneTrailingLineEnd)
{
    struct library_case {
        std::string stored;
        std::string taken;
    };
    const library_case CASES[] = {
        {"Text\r\n", "Text"},
        {"Text\r\n\r\n", "Text\r\n"},
        // Nothing left after the cut: the message counts as missing.
        {"\r\n", "Fatal Error: This program was not built to run on the processor in your system."},
        {"Text\n", "Text\n"},
        {"Text\r", "Text\r"},
        {"T", "T"},
        {"Zeile 1\r\nZeile 2\r\n", "Zeile 1\r\nZeile 2"},
    };
    for (const library_case &c : CASES) {
        SCOPED_TRACE(c.stored);
        child_run run = run_in_child([&] {
            fake = {};
            fake.message_library_present = true;
            library_text(23, c.stored);
            print_message(23, 0);
        });
        // The line end added here is the one that print_message puts after each message.
        EXPECT_EQ(run.output, c.taken + "\n");
    }
}

// Each of the two entries differs from the wanted key in one part, the id or the language. An
// entry counts only if both parts match.
TEST(Catalogue, MessagesTheLibraryLacksAreBuiltIn)
{
    child_run run = run_in_child([] {
        fake = {};
        fake.message_library_present = true;
        // Under the message number itself, and in another language.
        fake.messages[{49, US_ENGLISH}] = "ohne Schweregrad";
        fake.messages[{ID_BASE + 50, 0x407}] = "deutsch";
        print_message(49, 0);
        print_message(50, 0);
    });
    EXPECT_EQ(run.output,
              "Fatal Error: This program was not built to run in your system.\n"
              "Please verify that both the operating system and the processor support Intel(R) "
              "AVX.\n");
}

// The built-in message 24 has a single %s. A library text is accepted with one plain %s or with no
// conversion; "%%" does not count as one. Anything else would make the formatting read arguments
// that were not passed, so the built-in text is used instead.
TEST(Catalogue, LibraryTextIsAFormatOnlyWithTheBuiltInConversions)
{
    struct format_case {
        const char *stored;
        std::string printed;
    };
    const std::string BUILT_IN = "The allowed processors are: Intel.";
    const format_case CASES[] = {
        {"Erlaubt: %s.", "Erlaubt: Intel."},
        {"100%% %s", "100% Intel"},
        {"%s", "Intel"},
        // Without a conversion the text is used as it stands.
        {"Erlaubt.", "Erlaubt."},
        {"100%% erlaubt.", "100% erlaubt."},
        {"Erlaubt: %s %s.", BUILT_IN},
        {"%n%s", BUILT_IN},
        {"%d %s", BUILT_IN},
        {"%5s", BUILT_IN},
        {"%-s", BUILT_IN},
        {"%ls", BUILT_IN},
        {"%s %", BUILT_IN},
        {"%s%p%p%p", BUILT_IN},
    };
    for (const format_case &c : CASES) {
        SCOPED_TRACE(c.stored);
        child_run run = run_in_child([&] {
            fake = {};
            fake.message_library_present = true;
            library_text(24, std::string(c.stored) + "\r\n");
            // The 1 is the number of arguments that follow. With an argument the text serves as a
            // format, which is why "100%% erlaubt." comes out with a single percent sign.
            print_message(24, 1, "Intel");
        });
        EXPECT_EQ(run.output, c.printed + "\n");
    }
}

// With no arguments the text is not run through formatting, so its conversions and the lone
// percent sign at the end come out unchanged.
TEST(Catalogue, TextsWithoutArgumentsArePrintedAsData)
{
    child_run run = run_in_child([] {
        fake = {};
        fake.message_library_present = true;
        library_text(23, "%s%n%d 100%\r\n");
        print_message(23, 0);
    });
    EXPECT_EQ(run.output, "%s%n%d 100%\n");
}

TEST(Catalogue, TextsAndFormattedMessagesAreCutAt511Characters)
{
    // Longer than the limit of 511, so that the text, its cut form and the formatted message can
    // be told apart by length.
    const std::string LONG(700, 'x');
    child_run run = run_in_child([&] {
        fake = {};
        fake.message_library_present = true;
        library_text(47, LONG);
        // The line end lies behind the cut, so 511 letters are printed and there is no pair left
        // to remove.
        library_text(23, LONG + "\r\n");
        std::printf("%zu\n", std::strlen(message_text(47)));
        print_message(23, 0);
        print_message(24, 1, LONG.c_str());
    });
    // The fixed words take 28 characters, which leaves 483 of the 700 letters; the full stop after
    // them is lost.
    std::string formatted = ("The allowed processors are: " + LONG).substr(0, 511);
    EXPECT_EQ(run.output, "511\n" + LONG.substr(0, 511) + "\n" + formatted + "\n");
}

TEST(Catalogue, ProcessorRefusalWithLibraryTexts)
{
    child_run run = run_in_child([] {
        install(named("this machine's EPYC"));
        fake.message_library_present = true;
        library_text(23, "Falscher Prozessor.\r\n");
        library_text(24, "Erlaubt: %s.\r\n");
        // Both cuts apply in turn. The inserted text is first cut from 600 to 511 letters; then
        // "Erlaubt: " takes 9 of the 511 characters of the line and leaves 502 letters, without
        // the full stop.
        library_text(47, std::string(600, 'I') + "\r\n");
        processor_gate(LEVEL_SSE42_POPCNT, PROCESSOR_REFUSAL, SSE42_TARGET_EXTENSIONS);
    });
    EXPECT_EQ(run.status, EXIT_REFUSED);
    EXPECT_EQ(run.output, "\nFalscher Prozessor.\n" +
                              ("Erlaubt: " + std::string(600, 'I')).substr(0, 511) + "\n\n");
}

} // namespace
