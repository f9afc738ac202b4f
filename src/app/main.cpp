#include <cstdio>

int main() {
    std::puts("korvane: start-up not built yet");
    return 0;
}
