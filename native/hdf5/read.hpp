// Positional reads of byte ranges on several threads, with bounded retries of
// transient failures, and the thread regions of the dataset reader.
//
// Failures are not raised from the worker threads: a read records its errno
// (or -1 for an unexpected end of file) in the shared `error`, and the
// interrupt channel's flag records a signal; the caller tests both after each
// region, with the interpreter lock held.
#pragma once

#include "frame/frame.hpp"
#include "frame/interrupt.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unistd.h>

namespace tovan::hdf5 {

// Largest piece of one pread: bounds the time between two polls of the channel.
constexpr uint64_t kPiece = 32ull << 20;
// Largest file offset a pread can address.
constexpr uint64_t kMaxFileOffset = (uint64_t)INT64_MAX;
// Retry budgets of one range.
constexpr unsigned kMaxEagainRetries = 50;
constexpr unsigned kMaxEioRetries = 6;

// Bound t*n/T of share t of n items over T shares, without overflow.
inline uint64_t cut(uint64_t t, uint64_t n, uint64_t T) {
    return (uint64_t)((unsigned __int128)t * n / T);
}

// Little-endian unsigned integer of `width` (1..8) bytes, zero-extended.
inline uint64_t load_le(const unsigned char* p, unsigned width) {
    // x86-64 is little-endian; the common widths are loaded directly.
    if (width == 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        return v;
    }
    if (width == 4) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    uint64_t v = 0;
    std::memcpy(&v, p, width);
    return v;
}

struct Reader {
    int fd;
    InterruptChannel* channel;
    std::atomic<int> error{0};

    Reader(int f, InterruptChannel* ch) : fd(f), channel(ch) {}

    bool interrupted() const noexcept { return channel->interrupted(); }
    // A thread leaves its region at the first item after which this holds.
    bool stop() const noexcept { return interrupted() || error.load(std::memory_order_relaxed) != 0; }
    void fail(int code) noexcept { error.exchange(code, std::memory_order_seq_cst); }

    // Read `count` (> 0) bytes at file `offset` into `dst`.  On return the
    // range is complete, or the channel has seen a signal, or `error` holds
    // the failure.  A range that reaches past the largest file offset lies
    // past the end of any file.
    void read_range(void* dst, uint64_t count, uint64_t offset) noexcept {
        if (offset > kMaxFileOffset || count > kMaxFileOffset - offset) {
            fail(-1);
            return;
        }
        char* out = (char*)dst;
        uint64_t done = 0;
        unsigned eagain = 0, eio = 0;
        while (done < count) {
            const size_t ask = (size_t)std::min(count - done, kPiece);
            const ssize_t got = pread(fd, out + done, ask, (off_t)(offset + done));
            if (got > 0) {
                done += (uint64_t)got;
                if (channel->poll()) return;
                continue;
            }
            if (got == 0) {
                fail(-1);
                return;
            }
            const int e = errno;
            if (e == EINTR) continue;
            if (e == EAGAIN && eagain < kMaxEagainRetries) {
                usleep((useconds_t)(eagain + 2) * 1000u);   // 2 ms, 3 ms, ... 51 ms
                ++eagain;
                continue;
            }
            if (e == EIO && eio < kMaxEioRetries) {
                ++eio;
                usleep((useconds_t)(10000u << eio));   // 20 ms, 40 ms, ... 640 ms
                continue;
            }
            fail(e);
            return;
        }
    }
};

// One region of T shares (T >= 1) with the interpreter lock released:
// share(s, tid), by thread `tid` of a team sized by the current Workload (at
// most team_bound(T) threads).  share(s, tid) must not throw.
template <class F>
void region(uint64_t T, F&& share) {
    Unlocked nogil;
    team_shares(T, share);
}

}  // namespace tovan::hdf5
