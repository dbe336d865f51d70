// The entry point of a message library with code: it leaves a file in the
// current folder, which shows that a loader has called it.
#include <windows.h>

extern "C" BOOL WINAPI library_entry(HINSTANCE, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH)
        CloseHandle(CreateFileA("entry_point_ran", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    return TRUE;
}
