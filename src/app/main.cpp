// Program entry: hands over to the start-up sequence.
#include <cstdio>

int main() {
    std::puts("[kavro] the shell is not built yet");
    return 0;
}
