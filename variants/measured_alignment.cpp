// The start of the measured code, laid on a boundary beyond the size of
// everything that a link places in front of it, so that the measured code lies
// at the same addresses in a deliverable and in each executable linked from
// the same objects with another entry: its measurement twin.
#define TAVIK_TEXT(x) #x
#define TAVIK_ALIGN(bytes) ".balign " TAVIK_TEXT(bytes) "\n"

asm(".text\n" TAVIK_ALIGN(TAVIK_MEASURED_ALIGNMENT));
