// Test-only holds, so that interrupt tests need no timing.
//
// TOVAN_TEST_HOLD set to "A W" (two descriptors) holds the next serial signal
// check (check_signals with the lock held): it writes one byte to A (the
// kernel has started) and waits until W is readable before it checks.  W is
// the read end of a socket pair whose write end the test made the wake-up
// descriptor: it becomes readable once a signal arrived.  Set to "A" alone,
// it holds instead the next interrupt channel opened on the main thread
// (interrupt.hpp): the first poll writes the byte, and every poll (any
// thread) waits until the signal's byte reaches the channel.  The variable is
// removed when taken, so it holds one check or one channel.  Unset, it costs
// one getenv per serial check and per channel.
#pragma once

namespace tovan {

// The serial check's hold: announce, then wait for the signal.  Lock held.
void test_hold();

// The channel's hold, taken when TOVAN_TEST_HOLD has the one-descriptor form:
// true with the descriptor to announce to.  Lock held.
bool take_channel_hold(int* announce_fd);

// Write the one byte that says the kernel has started.
void announce(int fd) noexcept;

}  // namespace tovan
