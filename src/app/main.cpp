// Velko: the desktop program. For now it only reports its version.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("velko %s\n", VELKO_VERSION);
            return 0;
        }
    }
    std::printf("Velko %s: the desktop shell is not built yet.\n", VELKO_VERSION);
    return 0;
}
