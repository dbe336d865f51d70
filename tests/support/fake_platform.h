// A platform for tests: every operation is recorded in the order of the calls,
// the counters replay scripted readings and the console writes into a buffer.
#pragma once

#include "platform.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct fake_call {
    // The operation's name and its argument, as in "set_thread_priority 15".
    std::string operation;
    // What console_printf printed; empty for the other operations.
    std::string text;
    // The probe's value when the call was made.
    std::int64_t probe;
};

struct fake_platform {
    std::vector<fake_call> calls;
    std::string output;
    // Read by every recorded call, so that a test can see state that the
    // platform cannot, such as a counter of the code under test.
    std::int64_t (*probe)();

    // Readings handed out in order; read_tsc and read_tscp share one script.
    // Beyond its script, a counter's reading number i (from 0) is
    // (i + 1) * ELEMENT_COUNT and the frequency is 1000000000, so that an
    // unscripted measurement prints 1.00 clocks and 1.000000 ns.
    std::vector<std::uint64_t> tsc_readings;
    std::vector<std::int64_t> qpc_readings;
    std::vector<std::int64_t> frequencies;
    std::size_t tsc_reads;
    std::size_t qpc_reads;
    std::size_t frequency_reads;

    bool cpuid_present = true;
    // Leaves that are not listed read as zeros.
    std::map<std::pair<std::uint32_t, std::uint32_t>, cpuid_registers> cpuid_leaves;
    std::uint64_t xcr0;
    std::uint32_t locale = 0x409;
    bool message_library_present;
    // Message texts by id and language, in the opened library.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> messages;
};

// Reset by assigning a fresh value: fake = {};
extern fake_platform fake;

// Records a call made outside the platform, for example by a test's kernel.
void fake_record(std::string operation);
