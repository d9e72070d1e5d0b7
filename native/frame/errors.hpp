// How a kernel fails: the exceptions it throws, on any thread and with or
// without the interpreter lock, and their translation into the Python
// exception its caller sees once the call returns.
//
//   require(ok, "x holds %lld entries, ...", ...)   ValueError unless ok
//   throw Error(PyExc_OverflowError, format(...))    any exception type
//   throw PyAlready{}                                a Python exception is
//                                                    already set (lock held)
//
// Standard-library exceptions are translated on the way out: bad_alloc to
// MemoryError, domain_error and invalid_argument to ValueError, and so on
// (translate_current_exception).
#pragma once

#include "arrays.hpp"

#include <source_location>
#include <string>
#include <utility>

namespace tovan {

struct PyAlready {};   // a Python exception is set in the current thread
struct Recorded {};    // a failure already recorded in the current region

struct Error {
    PyObject* type;
    std::string msg;
    std::source_location loc;
    Error(PyObject* t, std::string m, std::source_location l = std::source_location::current())
        : type(t), msg(std::move(m)), loc(l) {}
};

// printf-style formatting into a std::string (no interpreter needed).
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The TypeError of an argument of the wrong type, as the binding reports it:
// throw wrong_type("neighbors_key", "str", obj).
inline Error wrong_type(const char* name, const char* expected, PyObject* got,
                        std::source_location at = std::source_location::current()) {
    return Error(PyExc_TypeError,
                 format("Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name, expected,
                        Py_TYPE(got)->tp_name),
                 at);
}
// 1234567 -> "1,234,567"
std::string commas(unsigned long long v);
std::string commas_signed(long long v);

// ValueError unless `ok`, with a printf-style message.
template <class... A>
inline void require(bool ok, const char* fmt, A... args) {
    if (!ok) throw Error(PyExc_ValueError, format(fmt, args...));
}

// Own the result of a call that returns a new reference or null with an
// exception set (then PyAlready is thrown).
inline Owned owned(PyObject* o) {
    if (!o) throw PyAlready{};
    return Owned(o);
}

// Turn the exception being handled (inside a catch block) into the pending
// Python exception, translating standard-library failures.  Needs the lock.
void translate_current_exception();

// Raise ValueError for a work buffer with no elements (viewed like an array).
[[noreturn]] void throw_null_view(std::source_location l = std::source_location::current());

}  // namespace tovan
