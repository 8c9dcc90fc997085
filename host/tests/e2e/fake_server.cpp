// Stand-in for the local agent server in end-to-end tests. Appends "<pid> <argument count>
// [<argument>]" to the file named by TOVAK_FAKE_SERVER_LOG, then waits up to two minutes so
// that the test can see it running (the test ends it).
#include <unistd.h>

#include <cstdlib>
#include <fstream>

int main(int argc, char** argv) {
    if (const char* log = std::getenv("TOVAK_FAKE_SERVER_LOG")) {
        std::ofstream out(log, std::ios::app);
        out << getpid() << ' ' << (argc - 1);
        for (int i = 1; i < argc; ++i) {
            out << " [" << argv[i] << ']';
        }
        out << '\n';
    }
    sleep(120);
    return 0;
}
