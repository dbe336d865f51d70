// The processor gate of the deliverables built for SSE4.2 or AVX: it
// classifies the processor and refuses one that cannot run their code. All of
// it is built for the baseline instruction set.
#pragma once

#include "cpuid_bits.h"
#include "platform.h"

#include <cstddef>
#include <cstdint>

// Feature levels. Each but LEVEL_BASIC is a single bit, and the numeric
// order is the order of capability.
constexpr std::uint32_t LEVEL_BASIC = 1;
constexpr std::uint32_t LEVEL_SSE3 = 0x800;
constexpr std::uint32_t LEVEL_SSSE3 = 0x1000;
constexpr std::uint32_t LEVEL_SSE41 = 0x2000;
constexpr std::uint32_t LEVEL_MOVBE = 0x4000;
constexpr std::uint32_t LEVEL_SSE42_POPCNT = 0x8000;
constexpr std::uint32_t LEVEL_AES_PCLMULQDQ = 0x10000;
constexpr std::uint32_t LEVEL_AVX = 0x20000;
constexpr std::uint32_t LEVEL_AVX_F16C = 0x40000;
// AVX2, BMI1, BMI2, LZCNT, FMA, HLE and RTM on top of usable AVX.
constexpr std::uint32_t LEVEL_AVX2 = 0x400000;

constexpr int EXIT_REFUSED = 1;

enum refusal_form {
    // Names the processors that the deliverable runs on (message 47).
    PROCESSOR_REFUSAL,
    // Asks to check the operating system's and the processor's AVX support.
    SYSTEM_REFUSAL
};

// Instruction-set extensions by their bits in CPUID leaf 1 ECX: those that
// code built for SSE4.2 with POPCNT may use anywhere (SSE3, SSSE3, SSE4.1,
// SSE4.2 and POPCNT), and none. The feature level admits processors that lack
// some of them (by AES with PCLMULQDQ, or by usable AVX); none that the
// gate admits does in silicon, but an emulated or virtual one may.
constexpr std::uint32_t SSE42_TARGET_EXTENSIONS =
    1u << cpuid_bits::SSE3 | 1u << cpuid_bits::SSSE3 | 1u << cpuid_bits::SSE41 |
    1u << cpuid_bits::SSE42 | 1u << cpuid_bits::POPCNT;
constexpr std::uint32_t NO_EXTENSIONS = 0;

// 0 until classify_processor has run.
extern std::uint32_t feature_level;
// Leaf 1 ECX as classify_processor read it: the extensions the processor
// reports.
extern std::uint32_t processor_extensions;

// Returns only if the processor reaches required_level and reports every
// extension of required_extensions; otherwise prints the refusal and ends
// the process with EXIT_REFUSED.
void processor_gate(std::uint32_t required_level, refusal_form form,
                    std::uint32_t required_extensions);
void classify_processor();

// What the classification reads of the processor. All zeros without CPUID;
// xcr0 is 0 unless leaf 1 reports OSXSAVE, because XGETBV faults elsewhere.
struct processor_registers {
    cpuid_registers leaf0;
    cpuid_registers leaf1;
    cpuid_registers leaf7;
    cpuid_registers extended;
    std::uint64_t xcr0;
};

processor_registers read_processor_registers();
// The feature level of a processor with these registers.
std::uint32_t level_of_registers(const processor_registers &registers);

// Messages of the catalogue, by number: built in, or from the localised
// message library of the user's locale where there is one.
constexpr std::int32_t MESSAGE_NOT_BUILT_FOR_PROCESSOR = 23;
constexpr std::int32_t MESSAGE_ALLOWED_PROCESSORS = 24;
constexpr std::int32_t MESSAGE_SSE42_PROCESSORS = 47;
constexpr std::int32_t MESSAGE_NOT_BUILT_FOR_SYSTEM = 49;
constexpr std::int32_t MESSAGE_VERIFY_AVX = 50;

constexpr std::size_t MESSAGE_CAPACITY = 512;

// Prints message number and "\n"; number 0 prints the line end alone. With
// arguments the text is a printf format for them.
void print_message(std::int32_t number, int argument_count, ...);
// At most MESSAGE_CAPACITY - 1 characters; valid until the next call.
const char *message_text(std::int32_t number);
