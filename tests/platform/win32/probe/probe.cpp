// A stand-in process for the task-list tests: it runs until the named event given as its
// argument is set (or its parent ends it).

#include <windows.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, argv[1]);
    if (event == nullptr) {
        return 3;
    }
    WaitForSingleObject(event, INFINITE);
    CloseHandle(event);
    return 0;
}
