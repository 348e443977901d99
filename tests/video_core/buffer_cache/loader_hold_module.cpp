// A library whose initialiser keeps the thread loading it, and with it the C
// library's loader lock, until the test lets it go. QUARN_TEST_LOADER_HOLD
// names two pipe descriptors, "ENTERED RELEASE": the initialiser writes a
// byte to the first, then waits for a byte on the second.

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

namespace {

struct HoldTheLoader {
    HoldTheLoader() {
        const char* descriptors = std::getenv("QUARN_TEST_LOADER_HOLD");
        int entered = -1;
        int release = -1;
        if (descriptors == nullptr || std::sscanf(descriptors, "%d %d", &entered, &release) != 2) {
            return;
        }
        char byte = 1;
        while (write(entered, &byte, 1) < 0 && errno == EINTR) {
        }
        while (read(release, &byte, 1) < 0 && errno == EINTR) {
        }
    }
};

const HoldTheLoader hold;

} // namespace
