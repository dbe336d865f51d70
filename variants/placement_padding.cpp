// Bytes laid in front of the measured code of a placement twin, never run.
// They fill the code section of an object of their own, which the twin is
// linked from just before the measured objects.
#define TAVIK_TEXT(x) #x
#define TAVIK_SKIP(bytes) ".skip " TAVIK_TEXT(bytes) ", 0xcc\n"

asm(".text\n"
    ".balign 16\n" TAVIK_SKIP(TAVIK_PADDING_BYTES));
