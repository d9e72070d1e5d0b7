// Slots: the C-level functions of another library that a module calls through
// a pointer its start-up fills (corekit's table, corekit_api.hpp; SciPy's
// BLAS, blas.hpp).  A kernel calls a slot as a function:
//
//   uint64_t state = corekit::srand(seed);
//
// A slot its module's start-up did not bind stays null, and calling it would
// end the process, perhaps only once a call runs on threads.  So each slot
// notes, when the module's shared library is loaded, that code of the module
// calls it (the note is made by the call's instantiation, not by running it),
// and start-up refuses a module that calls a slot it did not bind, naming the
// function and the module (bind/startup.cpp).  A slot that is bound but never
// called costs nothing.
#pragma once

#include <algorithm>
#include <cstddef>

namespace tovan {

// The library a slot's function comes from, as start-up names it.
enum class SlotSource { Corekit, ScipyBlas };

// A function name as a template argument.
template <size_t N>
struct SlotName {
    char text[N];
    constexpr SlotName(const char (&s)[N]) { std::copy_n(s, N, text); }
};

// One slot this module's code calls.
struct CalledSlot {
    void* const* fn;   // the slot's pointer
    const char* name;
    SlotSource source;
};

// The slots this module's code calls, noted at load time (constant-initialised,
// so they are empty before any note).  Per module, as the slots are.
inline constexpr int kMaxCalledSlots = 64;
inline CalledSlot g_called_slots[kMaxCalledSlots] = {};
inline int g_num_called_slots = 0;

inline bool note_called_slot(void* const* fn, const char* name, SlotSource source) {
    // More slots than fit is a frame fault; start-up reports it (the count
    // goes past the table).
    if (g_num_called_slots < kMaxCalledSlots) g_called_slots[g_num_called_slots] = {fn, name, source};
    ++g_num_called_slots;
    return true;
}

// The slot of function Name (Instance tells the instances of a type-generic
// one apart), of pointer type F.  Its pointer is filled by start-up, never by
// a kernel.
// The note that code of the module calls slot S, made at load time.  A
// variable template, not a member of the slot: a static member would be
// instantiated with the slot's class, that is wherever the slot is named.
template <class S>
inline const bool slot_called = note_called_slot((void* const*)&S::fn, S::name.text, S::source);

template <SlotSource Source, SlotName Name, class F, int Instance = 0>
struct Slot {
    static constexpr SlotSource source = Source;
    static constexpr SlotName name = Name;
    static inline F fn = nullptr;

    template <class... A>
    auto operator()(A&&... a) const {
        (void)&slot_called<Slot>;
        return fn(static_cast<A&&>(a)...);
    }
    // The pointer itself, for code that picks one slot of several.
    F get() const {
        (void)&slot_called<Slot>;
        return fn;
    }
    // Start-up's side: where the pointer is, and filling it directly
    // (corekit with its own functions).
    static void** address() { return (void**)&fn; }
    void fill(F f) const { fn = f; }
};

}  // namespace tovan
