// Interrupt channel: lets worker threads that run without the interpreter
// lock notice a signal (Ctrl-C) while they are busy.
//
// The calling thread registers the write end of a private non-blocking socket
// pair as the interpreter's signal wake-up descriptor (main thread only; on any
// other thread the channel is open but mute).  Every signal the interpreter
// catches then writes one byte into it and marks the signal pending; workers
// look for a byte on the read end at poll points of their own choosing.  The
// channel never consumes the signal: the interpreter's handler still runs when
// the kernel next checks for signals with the lock held.
//
// Use, in a kernel (lock held unless said otherwise):
//
//   bool main = on_main_thread();              // may be done at the very start
//   ...prepare everything that needs the interpreter...
//   InterruptChannel ch(main);                 // last step before the region
//   parallel(T, [&](uint64_t s) {
//       ... work ...
//       if (ch.poll()) { remember where this share stopped; return; }   // no lock
//   });
//   if (ch.interrupted()) { check_signals(); ch.rearm(); ...resume... }
//   ch.close();                                // or let the destructor do it
//
// The destructor closes a channel that is still open (on the error path too)
// and keeps any pending exception.  Closing registers the previous wake-up
// descriptor again and hands it the bytes that arrived on the channel in the
// meantime (they were meant for it, e.g. an event loop's signal pipe).
//
// The channel looks `threading`, `set_wakeup_fd` and `socketpair` up in the
// module's namespace at each use: a module whose kernels open one binds them
// there at start-up (bind_interrupt_names, bind/module.hpp).
#pragma once

#include "errors.hpp"

#include <atomic>

namespace tovan {

// True when the calling thread is the interpreter's main thread
// (threading.current_thread() is threading.main_thread()).  Lock held;
// throws PyAlready on failure.
bool on_main_thread();

class InterruptChannel {
public:
    // Open: socket pair, both ends non-blocking; on the main thread the write
    // end becomes the wake-up descriptor.  Lock held; throws PyAlready.
    explicit InterruptChannel(bool main_thread);
    ~InterruptChannel();
    InterruptChannel(const InterruptChannel&) = delete;
    InterruptChannel& operator=(const InterruptChannel&) = delete;

    // Any thread, no lock needed, cannot fail: read at most one byte; true once
    // any poll of this channel has read one (and rearm() has not cleared it).
    bool poll() noexcept;
    bool interrupted() const noexcept { return flag_.load(std::memory_order_acquire) != 0; }
    // Clear the flag, after the pending handlers ran without raising, so that
    // the work can go on and a later signal is noticed again.
    void rearm() noexcept { flag_.store(0, std::memory_order_release); }

    // Restore the previous wake-up descriptor (main thread), forward to it the
    // bytes that arrived here, close both sockets.  Lock held; throws
    // PyAlready on failure (the remaining steps are then skipped).
    void close();
    // close() on a failure path: the pending Python exception is kept and set
    // again afterwards; then PyAlready is thrown.  A failing close() wins.
    [[noreturn]] void close_and_rethrow();

    bool main_thread() const noexcept { return main_; }

private:
    bool main_;
    bool open_ = false;
    int read_fd_ = -1;
    int old_fd_ = -1;
    PyObject* r_ = nullptr;
    PyObject* w_ = nullptr;
    std::atomic<int> flag_{0};
    // test_hold() in its channel form: the descriptor to announce to, and
    // whether polls wait for a byte.
    std::atomic<int> hold_fd_{-1};
    std::atomic<bool> holding_{false};
    void hold() noexcept;
    // Bytes read by polls, kept to be forwarded on close.
    static constexpr unsigned kKeep = 64;
    std::atomic<unsigned> nread_{0};
    unsigned char read_bytes_[kKeep] = {};
};

}  // namespace tovan
