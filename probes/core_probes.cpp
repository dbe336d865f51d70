// Latency and throughput, in core cycles, of the instructions that the
// kernels' loops are made of, on CPU 0: what the report bounds each loop by.
//
// A latency probe runs one instruction in a dependent chain, each waiting for
// the one before it; a throughput probe runs it in twelve (eight for general
// registers) independent streams. Each round times a probe beside the
// calibration's own chain of dependent additions, which take one core cycle
// each, so that ticks become core cycles at the clock of that very moment,
// whatever the core's clock does between rounds. Every timing is the best of
// its trials, as in the benchmark's harness; a figure is the median of its
// rounds, as the calibration's ratio is, and its spread their range. Only
// what CPUID reports is executed, so that no probe faults.
//
// A trial pays some costs once, however long it runs: the timed window's own
// instructions, the pipeline filling behind them, the loop's last branch,
// mispredicted. Over the few thousand cycles of a short timing they read as
// up to a percent of a figure, so the probe and the chain are each timed at N
// and at 2N blocks and a figure is the difference of the two, the time of N
// blocks alone. Each of the two is as coarse as the counter's step (some
// virtual machines step by dozens of ticks), hence timings of tens of
// thousands of ticks.
//
// A block's loop adds its own decrement and branch, which share the issue
// and the ALUs with a probed scalar instruction and the issue with a renamed
// move. A block holds hundreds of instructions so that they weigh at most two
// in hundreds: measured on Zen 3, a block of 768 additions at four a cycle
// took 0.1 to 0.5 cycles more than its 192, at most 0.3%. Larger blocks would
// no longer fit the decoded-instruction cache of every core.
#include "chain.h"
#include "cpu_option.h"
#include "cpuid_bits.h"
#include "platform.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sched.h>

namespace
{

constexpr int TRIALS = 10;
constexpr int ROUNDS = 9;
// N, the fewer blocks of each timing, of a probe and of the calibration's
// chain: each some tens of thousands of ticks.
constexpr std::uint64_t BLOCKS = 400;
constexpr std::uint64_t CHAIN_BLOCKS_TIMED = 1000;
constexpr std::uint64_t WARMUP_NS = 300000000;

// Each block of a probe holds this many of its instructions: a .rept of
// LATENCY_REPEATS in a latency probe, of VECTOR_REPEATS times 12 streams (or
// of SCALAR_REPEATS times 8) in a throughput probe.
#define LATENCY_REPEATS 400
#define VECTOR_REPEATS 80
#define SCALAR_REPEATS 96
constexpr int CHAIN_LENGTH = LATENCY_REPEATS;
constexpr int VECTOR_STREAMS = 12 * VECTOR_REPEATS;
constexpr int SCALAR_STREAMS = 8 * SCALAR_REPEATS;

#define STRINGIFY(text) #text
#define EXPANDED_STRING(text) STRINGIFY(text)
#define REPEAT(count, body) ".rept " EXPANDED_STRING(count) "\n\t" body ".endr\n\t"
#define LOOP_OF(count, body) "1:\n\t" REPEAT(count, body) "dec %0\n\tjnz 1b"

#define XMM_CLOBBERS                                                                               \
    "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",       \
        "xmm11", "xmm12", "xmm13", "xmm14", "xmm15"
#define GPR_CLOBBERS "rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11"

// One instruction for each of twelve independent destinations, xmm2 to
// xmm13 (eight general registers): OP(D) is the instruction writing D.
#define VECTOR_STREAMS_OF(op)                                                                      \
    op("%%xmm2") op("%%xmm3") op("%%xmm4") op("%%xmm5") op("%%xmm6") op("%%xmm7") op("%%xmm8")     \
        op("%%xmm9") op("%%xmm10") op("%%xmm11") op("%%xmm12") op("%%xmm13")
#define SCALAR_STREAMS_OF(op)                                                                      \
    op("%%rax") op("%%rcx") op("%%rdx") op("%%rsi") op("%%rdi") op("%%r8") op("%%r9") op("%%r10")

enum class feature { base, ssse3, sse41, sse42, avx };

struct probe {
    const char *name;
    const char *kind; // "latency", or "throughput": cycles per instruction of many streams
    feature needs;
    int per_block; // instructions per block
    std::uint64_t blocks;
    void (*run)(std::uint64_t blocks);
};

#define SCALAR_LATENCY(function, body)                                                             \
    void function(std::uint64_t blocks)                                                            \
    {                                                                                              \
        asm volatile("mov $1, %%r11\n\txor %%eax, %%eax\n\t" LOOP_OF(LATENCY_REPEATS, body)        \
                     : "+r"(blocks)                                                                \
                     :                                                                             \
                     : "cc", GPR_CLOBBERS);                                                        \
    }

#define SCALAR_THROUGHPUT(function, op)                                                            \
    void function(std::uint64_t blocks)                                                            \
    {                                                                                              \
        asm volatile(                                                                              \
            "mov $1, %%r11\n\txor %%eax, %%eax\n\t" LOOP_OF(SCALAR_REPEATS, SCALAR_STREAMS_OF(op)) \
            : "+r"(blocks)                                                                         \
            :                                                                                      \
            : "cc", GPR_CLOBBERS);                                                                 \
    }

#define VECTOR_LATENCY(function, isa, body)                                                        \
    [[gnu::target(isa)]] void function(std::uint64_t blocks)                                       \
    {                                                                                              \
        asm volatile(LOOP_OF(LATENCY_REPEATS, body) : "+r"(blocks) : : "cc", XMM_CLOBBERS);        \
    }

#define VECTOR_THROUGHPUT(function, isa, op)                                                       \
    [[gnu::target(isa)]] void function(std::uint64_t blocks)                                       \
    {                                                                                              \
        asm volatile(LOOP_OF(VECTOR_REPEATS, VECTOR_STREAMS_OF(op))                                \
                     : "+r"(blocks)                                                                \
                     :                                                                             \
                     : "cc", XMM_CLOBBERS);                                                        \
    }

// Scalar: each latency body makes %rax depend on the %rax before it.
SCALAR_LATENCY(add_latency, "add %%r11, %%rax\n\t")
SCALAR_LATENCY(sub_latency, "sub %%r11, %%rax\n\t")
SCALAR_LATENCY(inc_latency, "inc %%rax\n\t")
SCALAR_LATENCY(dec_latency, "dec %%rax\n\t")
SCALAR_LATENCY(neg_latency, "neg %%rax\n\t")
SCALAR_LATENCY(xor_latency, "xor %%r11, %%rax\n\t")
SCALAR_LATENCY(sar_latency, "sar $1, %%rax\n\t")
SCALAR_LATENCY(lea_latency, "lea 1(%%rax), %%rax\n\t")
SCALAR_LATENCY(cmov_latency, "cmovs %%r11, %%rax\n\t")
// A move has no result of its own: there and back, two moves a step.
SCALAR_LATENCY(mov_latency, "mov %%rax, %%rcx\n\tmov %%rcx, %%rax\n\t")

#define ADD(d) "add %%r11, " d "\n\t"
#define SUB(d) "sub %%r11, " d "\n\t"
#define INC(d) "inc " d "\n\t"
#define DEC(d) "dec " d "\n\t"
#define NEG(d) "neg " d "\n\t"
#define XOR(d) "xor %%r11, " d "\n\t"
#define SAR(d) "sar $1, " d "\n\t"
#define LEA(d) "lea 1(" d "), " d "\n\t"
#define CMOV(d) "cmovs %%r11, " d "\n\t"
#define MOV(d) "mov %%r11, " d "\n\t"
// A compare or test and a branch that is not taken, as a branch inside a
// loop's body mostly is: %%rax is 0 and %%r11 is 1, so that both say "not
// equal" and je falls through. Taken, each pair would be a taken branch too,
// at whatever rate this core takes them so densely packed, which is not the
// rate of a loop's one back-edge: that is the empty loop's probe. Eight
// pairs a .rept, as the other streams.
#define CMP_JCC(d) "cmp %%r11, %%rax\n\tje 2f\n2:\n\t"
#define TEST_JCC(d) "test %%r11, %%r11\n\tje 2f\n2:\n\t"
SCALAR_THROUGHPUT(add_throughput, ADD)
SCALAR_THROUGHPUT(sub_throughput, SUB)
SCALAR_THROUGHPUT(inc_throughput, INC)
SCALAR_THROUGHPUT(dec_throughput, DEC)
SCALAR_THROUGHPUT(neg_throughput, NEG)
SCALAR_THROUGHPUT(xor_throughput, XOR)
SCALAR_THROUGHPUT(sar_throughput, SAR)
SCALAR_THROUGHPUT(lea_throughput, LEA)
SCALAR_THROUGHPUT(cmov_throughput, CMOV)
SCALAR_THROUGHPUT(mov_throughput, MOV)
SCALAR_THROUGHPUT(cmp_jcc_throughput, CMP_JCC)
SCALAR_THROUGHPUT(test_jcc_throughput, TEST_JCC)

// The empty loop: its one taken branch per iteration, the back-edge.
void loop_throughput(std::uint64_t blocks)
{
    asm volatile("1:\n\tdec %0\n\tjnz 1b" : "+r"(blocks) : : "cc");
}

// Vector, each latency body making %xmm1 depend on the %xmm1 before it, in
// the SSE form and in the VEX form; a stream macro writes one of the
// twelve destinations from %xmm14.
#define VECTOR_PROBES(name, isa, latency_body, stream)                                             \
    VECTOR_LATENCY(name##_latency, isa, latency_body)                                              \
    VECTOR_THROUGHPUT(name##_throughput, isa, stream)

#define SSE(op, d) op " %%xmm14, " d "\n\t"
#define VEX(op, d) op " %%xmm14, " d ", " d "\n\t"
#define SSE_IMM(op, imm, d) op " $" imm ", " d "\n\t"
#define VEX_IMM(op, imm, d) op " $" imm ", " d ", " d "\n\t"

#define DEFINE_TWO_OPERAND(name, op, isa)                                                          \
    VECTOR_PROBES(name, isa, op " %%xmm14, %%xmm1\n\t", name##_STREAM)                             \
    VECTOR_PROBES(v##name, "avx", "v" op " %%xmm14, %%xmm1, %%xmm1\n\t", v##name##_STREAM)

#define paddd_STREAM(d) SSE("paddd", d)
#define vpaddd_STREAM(d) VEX("vpaddd", d)
#define paddq_STREAM(d) SSE("paddq", d)
#define vpaddq_STREAM(d) VEX("vpaddq", d)
#define psubd_STREAM(d) SSE("psubd", d)
#define vpsubd_STREAM(d) VEX("vpsubd", d)
#define psubq_STREAM(d) SSE("psubq", d)
#define vpsubq_STREAM(d) VEX("vpsubq", d)
#define pxor_STREAM(d) SSE("pxor", d)
#define vpxor_STREAM(d) VEX("vpxor", d)
#define pcmpgtd_STREAM(d) SSE("pcmpgtd", d)
#define vpcmpgtd_STREAM(d) VEX("vpcmpgtd", d)
#define pcmpgtq_STREAM(d) SSE("pcmpgtq", d)
#define vpcmpgtq_STREAM(d) VEX("vpcmpgtq", d)
#define punpckldq_STREAM(d) SSE("punpckldq", d)
#define vpunpckldq_STREAM(d) VEX("vpunpckldq", d)
#define punpckhdq_STREAM(d) SSE("punpckhdq", d)
#define vpunpckhdq_STREAM(d) VEX("vpunpckhdq", d)
DEFINE_TWO_OPERAND(paddd, "paddd", "sse2")
DEFINE_TWO_OPERAND(paddq, "paddq", "sse2")
DEFINE_TWO_OPERAND(psubd, "psubd", "sse2")
DEFINE_TWO_OPERAND(psubq, "psubq", "sse2")
DEFINE_TWO_OPERAND(pxor, "pxor", "sse2")
DEFINE_TWO_OPERAND(pcmpgtd, "pcmpgtd", "sse2")
DEFINE_TWO_OPERAND(pcmpgtq, "pcmpgtq", "sse4.2")
DEFINE_TWO_OPERAND(punpckldq, "punpckldq", "sse2")
DEFINE_TWO_OPERAND(punpckhdq, "punpckhdq", "sse2")

// Shifts by an immediate, shuffles and extensions: one source, or the
// destination alone.
#define DEFINE_SHIFT(name, op, imm)                                                                \
    VECTOR_PROBES(name, "sse2", SSE_IMM(op, imm, "%%xmm1"), name##_STREAM)                         \
    VECTOR_PROBES(v##name, "avx", VEX_IMM("v" op, imm, "%%xmm1"), v##name##_STREAM)
#define psrad_STREAM(d) SSE_IMM("psrad", "1", d)
#define vpsrad_STREAM(d) VEX_IMM("vpsrad", "1", d)
#define psrlq_STREAM(d) SSE_IMM("psrlq", "1", d)
#define vpsrlq_STREAM(d) VEX_IMM("vpsrlq", "1", d)
#define psrldq_STREAM(d) SSE_IMM("psrldq", "1", d)
#define vpsrldq_STREAM(d) VEX_IMM("vpsrldq", "1", d)
DEFINE_SHIFT(psrad, "psrad", "1")
DEFINE_SHIFT(psrlq, "psrlq", "1")
DEFINE_SHIFT(psrldq, "psrldq", "1")

#define DEFINE_UNARY(name, op, isa)                                                                \
    VECTOR_PROBES(name, isa, op " %%xmm1, %%xmm1\n\t", name##_STREAM)                              \
    VECTOR_PROBES(v##name, "avx", "v" op " %%xmm1, %%xmm1\n\t", v##name##_STREAM)
#define pabsd_STREAM(d) "pabsd %%xmm14, " d "\n\t"
#define vpabsd_STREAM(d) "vpabsd %%xmm14, " d "\n\t"
#define pmovzxdq_STREAM(d) "pmovzxdq %%xmm14, " d "\n\t"
#define vpmovzxdq_STREAM(d) "vpmovzxdq %%xmm14, " d "\n\t"
DEFINE_UNARY(pabsd, "pabsd", "ssse3")
DEFINE_UNARY(pmovzxdq, "pmovzxdq", "sse4.1")

#define pshufd_STREAM(d) "pshufd $0xf5, %%xmm14, " d "\n\t"
#define vpshufd_STREAM(d) "vpshufd $0xf5, %%xmm14, " d "\n\t"
VECTOR_PROBES(pshufd, "sse2", "pshufd $0xf5, %%xmm1, %%xmm1\n\t", pshufd_STREAM)
VECTOR_PROBES(vpshufd, "avx", "vpshufd $0xf5, %%xmm1, %%xmm1\n\t", vpshufd_STREAM)

// The moves between registers that the code generators put in the loops,
// whole and unaligned, integer and floating-point alike. A move has no
// result of its own: there and back, two a step.
#define MOVE_PAIR(op) op " %%xmm1, %%xmm2\n\t" op " %%xmm2, %%xmm1\n\t"
#define DEFINE_MOVE(name, isa)                                                                     \
    VECTOR_PROBES(name, isa, MOVE_PAIR(#name), name##_STREAM)                                      \
    VECTOR_PROBES(v##name, "avx", MOVE_PAIR("v" #name), v##name##_STREAM)
#define movdqa_STREAM(d) "movdqa %%xmm14, " d "\n\t"
#define vmovdqa_STREAM(d) "vmovdqa %%xmm14, " d "\n\t"
#define movdqu_STREAM(d) "movdqu %%xmm14, " d "\n\t"
#define vmovdqu_STREAM(d) "vmovdqu %%xmm14, " d "\n\t"
#define movaps_STREAM(d) "movaps %%xmm14, " d "\n\t"
#define vmovaps_STREAM(d) "vmovaps %%xmm14, " d "\n\t"
#define movups_STREAM(d) "movups %%xmm14, " d "\n\t"
#define vmovups_STREAM(d) "vmovups %%xmm14, " d "\n\t"
DEFINE_MOVE(movdqa, "sse2")
DEFINE_MOVE(movdqu, "sse2")
DEFINE_MOVE(movaps, "sse")
DEFINE_MOVE(movups, "sse")

// The blend's mask is %xmm0, implicit in the SSE form.
#define blendvpd_STREAM(d) "blendvpd %%xmm0, %%xmm14, " d "\n\t"
#define vblendvpd_STREAM(d) "vblendvpd %%xmm0, %%xmm14, " d ", " d "\n\t"
VECTOR_PROBES(blendvpd, "sse4.1", "blendvpd %%xmm0, %%xmm14, %%xmm1\n\t", blendvpd_STREAM)
VECTOR_PROBES(vblendvpd, "avx", "vblendvpd %%xmm0, %%xmm14, %%xmm1, %%xmm1\n\t", vblendvpd_STREAM)

#define LATENCY(name, needs, per_block)                                                            \
    {                                                                                              \
#name, "latency", needs, per_block, BLOCKS, name##_latency                                 \
    }
#define THROUGHPUT(name, needs, per_block)                                                         \
    {                                                                                              \
#name, "throughput", needs, per_block, BLOCKS, name##_throughput                           \
    }
#define SCALAR(name)                                                                               \
    LATENCY(name, feature::base, CHAIN_LENGTH), THROUGHPUT(name, feature::base, SCALAR_STREAMS)
#define VECTOR(name, needs)                                                                        \
    LATENCY(name, needs, CHAIN_LENGTH), THROUGHPUT(name, needs, VECTOR_STREAMS)
#define MOVES(name, needs)                                                                         \
    LATENCY(name, needs, 2 * CHAIN_LENGTH), THROUGHPUT(name, needs, VECTOR_STREAMS)

// The names are those the report's analysis of the loops looks up.
const probe PROBES[] = {
    SCALAR(add),
    SCALAR(sub),
    SCALAR(inc),
    SCALAR(dec),
    SCALAR(neg),
    SCALAR(xor),
    SCALAR(sar),
    SCALAR(lea),
    SCALAR(cmov),
    LATENCY(mov, feature::base, 2 * CHAIN_LENGTH),
    THROUGHPUT(mov, feature::base, SCALAR_STREAMS),
    {"cmp+jcc", "throughput", feature::base, SCALAR_STREAMS, BLOCKS, cmp_jcc_throughput},
    {"test+jcc", "throughput", feature::base, SCALAR_STREAMS, BLOCKS, test_jcc_throughput},
    {"loop", "throughput", feature::base, 1, BLOCKS *CHAIN_LENGTH, loop_throughput},
    VECTOR(paddd, feature::base),
    VECTOR(paddq, feature::base),
    VECTOR(psubd, feature::base),
    VECTOR(psubq, feature::base),
    VECTOR(pxor, feature::base),
    VECTOR(pcmpgtd, feature::base),
    VECTOR(pcmpgtq, feature::sse42),
    VECTOR(punpckldq, feature::base),
    VECTOR(punpckhdq, feature::base),
    VECTOR(psrad, feature::base),
    VECTOR(psrlq, feature::base),
    VECTOR(psrldq, feature::base),
    VECTOR(pabsd, feature::ssse3),
    VECTOR(pmovzxdq, feature::sse41),
    VECTOR(pshufd, feature::base),
    MOVES(movdqa, feature::base),
    MOVES(movdqu, feature::base),
    MOVES(movaps, feature::base),
    MOVES(movups, feature::base),
    VECTOR(blendvpd, feature::sse41),
    VECTOR(vpaddd, feature::avx),
    VECTOR(vpaddq, feature::avx),
    VECTOR(vpsubd, feature::avx),
    VECTOR(vpsubq, feature::avx),
    VECTOR(vpxor, feature::avx),
    VECTOR(vpcmpgtd, feature::avx),
    VECTOR(vpcmpgtq, feature::avx),
    VECTOR(vpunpckldq, feature::avx),
    VECTOR(vpunpckhdq, feature::avx),
    VECTOR(vpsrad, feature::avx),
    VECTOR(vpsrlq, feature::avx),
    VECTOR(vpsrldq, feature::avx),
    VECTOR(vpabsd, feature::avx),
    VECTOR(vpmovzxdq, feature::avx),
    VECTOR(vpshufd, feature::avx),
    MOVES(vmovdqa, feature::avx),
    MOVES(vmovdqu, feature::avx),
    MOVES(vmovaps, feature::avx),
    MOVES(vmovups, feature::avx),
    VECTOR(vblendvpd, feature::avx),
};

// Why a feature cannot be used, or nullptr where it can.
const char *missing(feature needs, std::uint32_t ecx, std::uint64_t xcr0)
{
    using namespace cpuid_bits;
    switch (needs) {
    case feature::base:
        return nullptr;
    case feature::ssse3:
        return has_feature(ecx, SSSE3) ? nullptr : "the processor lacks SSSE3";
    case feature::sse41:
        return has_feature(ecx, SSE41) ? nullptr : "the processor lacks SSE4.1";
    case feature::sse42:
        return has_feature(ecx, SSE42) ? nullptr : "the processor lacks SSE4.2";
    case feature::avx:
        if (!has_feature(ecx, AVX) || !has_feature(ecx, OSXSAVE))
            return "the processor lacks AVX";
        return has_feature(xcr0, XCR0_SSE) && has_feature(xcr0, XCR0_AVX)
                   ? nullptr
                   : "the system has not enabled AVX";
    }
    return "unknown feature";
}

// The ticks of the last blocks of 2 x blocks: what a trial pays once cancels.
double ticks_of_blocks(void (*run)(std::uint64_t blocks), std::uint64_t blocks)
{
    return static_cast<double>(best_ticks(run, 2 * blocks, TRIALS) -
                               best_ticks(run, blocks, TRIALS));
}

// Core cycles per instruction of one probe: the median of its rounds, and
// the spread of the rounds in percent of it.
void measure(const probe &probe, double *cycles, double *spread)
{
    double rounds[ROUNDS];
    for (double &round : rounds) {
        double ratio = static_cast<double>(ADDITIONS_PER_BLOCK * CHAIN_BLOCKS_TIMED) /
                       ticks_of_blocks(run_chain, CHAIN_BLOCKS_TIMED);
        double ticks = ticks_of_blocks(probe.run, probe.blocks);
        round = ticks * ratio / (static_cast<double>(probe.per_block) * probe.blocks);
    }
    std::sort(rounds, rounds + ROUNDS);
    *cycles = rounds[ROUNDS / 2];
    *spread = (rounds[ROUNDS - 1] - rounds[0]) / *cycles * 100.0;
}

} // namespace

int main(int argc, char **argv)
{
    const bool asked = argc == 3 && std::strcmp(argv[1], "--cpu") == 0;
    const int cpu = asked ? read_cpu(argv[2]) : 0;
    if ((argc != 1 && !asked) || cpu < 0) {
        std::fprintf(stderr, "usage: core-probes [--cpu N]\n");
        return 2;
    }
    if (read_cpuid(HIGHEST_EXTENDED_LEAF, 0).eax < EXTENDED_FEATURES_LEAF ||
        !has_feature(read_cpuid(EXTENDED_FEATURES_LEAF, 0).edx, cpuid_bits::RDTSCP)) {
        std::fprintf(stderr, "core probes: the processor lacks RDTSCP, which times them\n");
        return 1;
    }
    if (!bind_to_cpu(cpu)) {
        std::fprintf(stderr, "core probes: cannot bind to CPU %d\n", cpu);
        return 1;
    }
    std::uint32_t ecx = read_cpuid(1, 0).ecx;
    std::uint64_t xcr0 = has_feature(ecx, cpuid_bits::OSXSAVE) ? read_xcr0() : 0;
    std::printf(
        "core probes on CPU %d: core cycles per instruction, the median of %d rounds, each the"
        " best of %d trials beside the calibration's chain of dependent additions\n",
        sched_getcpu(), ROUNDS, TRIALS);
    for (std::uint64_t start = monotonic_ns(); monotonic_ns() - start < WARMUP_NS;)
        run_chain(BLOCKS);
    for (const probe &probe : PROBES) {
        if (const char *why = missing(probe.needs, ecx, xcr0)) {
            std::printf("absent %s %s: %s\n", probe.kind, probe.name, why);
            continue;
        }
        double cycles, spread;
        measure(probe, &cycles, &spread);
        std::printf("%s %s: %.4f cycles, spread %.2f%%\n", probe.kind, probe.name, cycles, spread);
    }
    return 0;
}
