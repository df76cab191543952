#include <cstdio>
#include <cstring>

// Entry of the desktop program. The window arrives with the shell; until then
// the program reports its version and exits.
int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("Zuzorir %s\n", ZZ_VERSION);
            return 0;
        }
    }
    std::printf("🖥️ Zuzorir %s: the window is not built yet\n", ZZ_VERSION);
    return 0;
}
