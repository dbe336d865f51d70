// Loads a library the ordinary way, which calls its entry point; exit status
// 0 when it loaded.
#include <windows.h>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    return LoadLibraryA(argv[1]) != nullptr ? 0 : 1;
}
