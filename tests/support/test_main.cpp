// Entry point of every test executable.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    // The suites open sockets on loopback and bind port 123; outside the
    // private namespace that run-test.sh makes they could meet real servers.
    const char *netns = std::getenv("VELNAR_IN_NETNS");
    if (netns == nullptr || std::strcmp(netns, "1") != 0) {
        std::fprintf(stderr, "%s: run me through tests/run-test.sh, which gives me a private network namespace\n",
                     argv[0]);
        return 2;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
