// Test-only holds (see hold.hpp).
#include "hold.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tovan {

namespace {

// TOVAN_TEST_HOLD of the form wanted (with W for a serial check, without for
// a channel), taken: removed from the environment.
bool take_hold(bool serial, int* announce_fd, int* wait_fd) {
    const char* v = getenv("TOVAN_TEST_HOLD");
    if (!v) [[likely]] return false;
    int a = -1, w = -1;
    const int got = sscanf(v, "%d %d", &a, &w);
    if (got < 1 || (got == 2) != serial) return false;
    unsetenv("TOVAN_TEST_HOLD");
    *announce_fd = a;
    *wait_fd = w;
    return true;
}

}  // namespace

void announce(int fd) noexcept {
    const unsigned char one = 1;
    while (write(fd, &one, 1) < 0 && errno == EINTR) {
    }
}

void test_hold() {
    int a, w;
    if (!take_hold(true, &a, &w)) return;
    announce(a);
    pollfd p{w, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

bool take_channel_hold(int* announce_fd) {
    int unused;
    return take_hold(false, announce_fd, &unused);
}

}  // namespace tovan
