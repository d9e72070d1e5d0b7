// A crew: one team held for a computation made of many short steps (the
// iterations of Harmony's clustering, the epochs of a layout), so that a step
// costs neither a region nor a barrier that waits for every thread.  It has a
// protocol of its own: a step word, piece counts, sleeping and waking.
//
// The calling thread leads: it runs the serial parts itself and hands out
// each step with crew.pieces(P, piece), whose pieces the threads take as they
// come free (the lead too); it returns once all P pieces are done, whichever
// threads did them.  A thread the system delays holds up a step only while it
// holds one of its pieces.  Threads between steps spin briefly, then sleep.
//
// The wait itself is a Bell, for any code that runs on a crew and has a
// thread wait for what another thread does within a step (Harmony's rows
// wait for their chunk's factors): one way of waiting, with one set of
// timings, for the whole crew.
#pragma once

#include "parallel.hpp"

#include <sched.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <type_traits>

namespace tovan {

// How a thread waits for another to make something true: it spins a few
// microseconds, then yields its processor to whatever else may run there (a
// thread of the same crew the system delayed, say) until about 0.1 ms have
// passed, then sleeps until it is rung.  The waiter watches one atomic word;
// the waker changes that word first (a sequentially consistent store or
// read-modify-write), then rings, which costs one load while nobody sleeps.
class Bell {
   public:
    // Wait until ready(v) holds for the value v of `word`; returns that v.
    template <class T, class Ready>
    T wait(const std::atomic<T>& word, Ready&& ready) {
        T v = word.load(std::memory_order_acquire);
        if (ready(v)) return v;
        uint64_t t0 = cycles();
        for (;;) {
            const uint64_t waited = cycles() - t0;
            if (waited < kSpinCycles) {
                pause(waited);
            } else {
                // A waker that changed the word before this thread counted
                // itself is seen by the load below; one after it sees the
                // count and rings, which ends the wait on `rung_`.
                sleepers_.fetch_add(1, std::memory_order_seq_cst);
                const uint32_t r = rung_.load(std::memory_order_seq_cst);
                if (!ready(word.load(std::memory_order_seq_cst))) rung_.wait(r, std::memory_order_seq_cst);
                sleepers_.fetch_sub(1, std::memory_order_seq_cst);
                t0 = cycles();
            }
            v = word.load(std::memory_order_acquire);
            if (ready(v)) return v;
        }
    }
    // After changing the word: wake whoever sleeps on it.
    void ring() {
        if (sleepers_.load(std::memory_order_seq_cst)) {
            rung_.fetch_add(1, std::memory_order_seq_cst);
            rung_.notify_all();
        }
    }

   private:
    static constexpr uint64_t kPauseCycles = 8000, kSpinCycles = 200000;
    static uint64_t cycles() { return __builtin_ia32_rdtsc(); }
    static void pause(uint64_t waited) {
        if (waited < kPauseCycles)
            __builtin_ia32_pause();
        else
            sched_yield();
    }

    std::atomic<uint32_t> rung_{0};
    std::atomic<uint32_t> sleepers_{0};
};

class Crew {
   public:
    // Threads that may take pieces: per-thread scratch needs this many slabs.
    uint64_t size() const { return size_; }

    // Run piece(p, t) for p = 0 .. P-1 (P below 2^32), t < size() the thread
    // taking it (one thread at a time per t, so per-thread scratch needs no
    // lock).  Pieces must not throw.  Called by the lead only.
    template <class F>
    void pieces(uint64_t P, F&& piece) {
        if (P == 0) return;
        if (size_ <= 1 || P == 1) {
            for (uint64_t p = 0; p < P; ++p) piece(p, (uint64_t)0);
            return;
        }
        call_ = [](void* f, uint64_t p, uint64_t t) { (*(std::remove_reference_t<F>*)f)(p, t); };
        fn_ = (void*)&piece;
        publish(P);
        take(step_, 0);
        wait_done(P);
    }

    // Each helper thread t (1 .. size()-1) serves steps until the lead stops.
    explicit Crew(uint64_t size) : size_(size) {}
    void serve(uint64_t t);
    void stop() {
        stopping_.store(true, std::memory_order_relaxed);
        publish(0);
    }

   private:
    // The piece count of step s lives in P_[s % 2]: a thread that read the
    // word of an ended step s may test its count while the lead already
    // writes the count of step s + 1, and must not take that for its own.
    void publish(uint64_t P) {
        P_[(step_ + 1) & 1].store(P, std::memory_order_relaxed);
        done_.store(0, std::memory_order_relaxed);
        ++step_;
        word_.store((uint64_t)step_ << 32, std::memory_order_seq_cst);
        step_bell_.ring();
    }
    // Take pieces of step `step` while any are left.
    void take(uint32_t step, uint64_t t) {
        uint64_t w = word_.load(std::memory_order_acquire);
        for (;;) {
            if ((uint32_t)(w >> 32) != step || (uint32_t)w >= P_[step & 1].load(std::memory_order_relaxed)) return;
            if (!word_.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel, std::memory_order_acquire))
                continue;
            // The step cannot end before this piece is done: its count and
            // fn_ hold.
            const uint64_t P = P_[step & 1].load(std::memory_order_relaxed);
            call_(fn_, (uint32_t)w, t);
            if (done_.fetch_add(1, std::memory_order_seq_cst) + 1 == P) done_bell_.ring();
            w = word_.load(std::memory_order_acquire);
        }
    }
    void wait_done(uint64_t P) {
        done_bell_.wait(done_, [P](uint32_t v) { return v >= P; });
    }

    uint64_t size_;
    uint32_t step_ = 0;                             // the lead's step number
    alignas(64) std::atomic<uint64_t> word_{0};     // step << 32 | next piece
    alignas(64) std::atomic<uint32_t> done_{0};     // pieces of the step done
    alignas(64) Bell step_bell_;                    // helpers wait on it for a step
    Bell done_bell_;                                // the lead waits on it for the pieces
    std::atomic<uint64_t> P_[2] = {0, 0};   // piece counts of odd and even steps
    void (*call_)(void*, uint64_t, uint64_t) = nullptr;
    void* fn_ = nullptr;
    std::atomic<bool> stopping_{false};
};

inline void Crew::serve(uint64_t t) {
    uint32_t seen = 0;
    for (;;) {
        const uint64_t w = step_bell_.wait(word_, [&](uint64_t v) { return (uint32_t)(v >> 32) != seen; });
        seen = (uint32_t)(w >> 32);
        if (stopping_.load(std::memory_order_relaxed)) return;
        take(seen, t);
    }
}

// Run lead(crew) on the calling thread with a crew of at most T threads, as
// many as the calling kernel's work (its Workload) pays for and the free cores
// allow (the runtime may grant fewer; a crew of one starts no region and
// every step runs on the calling thread).  The caller decides about the interpreter lock; the
// lead may take it, being the calling thread.  A failure thrown by the lead
// stops the crew and is rethrown after the region.
template <class L>
void crew(uint64_t T, L&& lead) {
    T = T ? team_for(T) : 1;
    if (T <= 1) {
        Crew c(1);
        lead(c);
        return;
    }
    Crew c(T);
    std::exception_ptr failure;
#pragma omp parallel num_threads((int)T)
    {
        const uint64_t t = (uint64_t)omp_get_thread_num();
        if (t == 0) {
            try {
                lead(c);
            } catch (...) {
                failure = std::current_exception();
            }
            c.stop();
        } else {
            c.serve(t);
        }
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace tovan
