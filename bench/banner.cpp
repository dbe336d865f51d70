#include "banner.h"

#include "platform.h"

// Every fact comes from the compiler's predefined macros or, where the
// compiler cannot know it, from the deliverable's build settings.
#if defined(__clang__)
#define COMPILER_NAME "Clang"
#define COMPILER_MAJOR __clang_major__
#define COMPILER_MINOR __clang_minor__
#define COMPILER_PATCH __clang_patchlevel__
#elif defined(__GNUC__)
#define COMPILER_NAME "GNU C++"
#define COMPILER_MAJOR __GNUC__
#define COMPILER_MINOR __GNUC_MINOR__
#define COMPILER_PATCH __GNUC_PATCHLEVEL__
#endif

#if defined(_WIN64)
#define TARGET_SYSTEM "Windows 64"
#elif defined(__linux__) && defined(__LP64__)
#define TARGET_SYSTEM "Linux 64"
#endif

#if defined(__x86_64__)
#define TARGET_ARCHITECTURE "x86_64"
#endif

#if TAVIK_RUNTIME_STATIC && defined(__MINGW32__)
// mingw-w64 links everything in but the C runtime, which it always takes
// from the system's msvcrt.dll.
#define RUNTIME_LINKAGE "RTL embedded, C runtime msvcrt.dll., "
#elif TAVIK_RUNTIME_STATIC
#define RUNTIME_LINKAGE "RTL embedded., "
#else
#define RUNTIME_LINKAGE "RTL shared., "
#endif

// glibc is thread-safe throughout since 2.34; mingw-w64 announces it by _MT.
#if defined(_MT) || (defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34))
#define RUNTIME_THREADING "Multi Threaded, "
#else
#define RUNTIME_THREADING "Single Threaded, "
#endif

void print_build_info()
{
    console_printf("%s V %5.2f, (%d)", COMPILER_NAME, COMPILER_MAJOR + COMPILER_MINOR / 10.0,
                   COMPILER_MAJOR * 10000 + COMPILER_MINOR * 100 + COMPILER_PATCH);
    console_printf(", C++");
    console_printf("\n");
    console_printf(TARGET_SYSTEM);
    console_printf(", target: " TARGET_ARCHITECTURE);
    console_printf(" " TAVIK_BUILD_TYPE ", ");
    console_printf(RUNTIME_LINKAGE);
    console_printf(RUNTIME_THREADING);
    console_printf("\n");
}

void print_introduction()
{
    console_printf("Benchprogramm abs() und _abs64() aus stdlib.h, Velmar 4/13, jt\n");
    console_printf("absx() und absx64() sind Inline-Funktionen zum Vergleich\n");
    console_printf("\n");
    console_printf("Compilerinfo:\n");
    print_build_info();
    console_printf("\n");
}
