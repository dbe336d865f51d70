// Prints the calling thread's locale number as Windows gives it, so that a
// test can put a message library in the folder named after it.
#include <cstdio>
#include <windows.h>

int main()
{
    std::printf("%lu\n", GetThreadLocale());
    return 0;
}
