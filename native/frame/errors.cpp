// Failures: message formatting and the translation of C++ exceptions into
// Python ones.
#include "errors.hpp"

#include <cstdarg>
#include <cstdio>
#include <ios>
#include <new>
#include <stdexcept>
#include <typeinfo>

namespace tovan {

// Formats message text and turns the C++ exception being handled into the pending Python one. A
// failing kernel throws Error with text built here; a catch block then calls the translator, which
// rethrows to learn the type and leaves an already pending Python exception untouched. The
// formatting helpers need no interpreter, while the translator needs its lock.
std::string format(const char* fmt, ...) {
    va_list ap, ap2;
    va_start(ap, fmt);
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string s(n > 0 ? (size_t)n : 0, '\0');
    if (n > 0) vsnprintf(s.data(), (size_t)n + 1, fmt, ap2);
    va_end(ap2);
    return s;
}

// Walks the digits from last to first, puts a comma between groups of three, then reverses the
// result: 1234567 is collected as "765,432,1". Zero gives "0".
std::string commas(unsigned long long v) {
    std::string digits = std::to_string(v), out;
    int k = 0;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        if (k && k % 3 == 0) out.push_back(',');
        out.push_back(*it);
        ++k;
    }
    return std::string(out.rbegin(), out.rend());
}

std::string commas_signed(long long v) {
    // The magnitude is taken in unsigned arithmetic because the lowest long long has no positive
    // counterpart; -1234 becomes 1234 and then "-1,234".
    if (v < 0) return std::string("-").append(commas(0ull - (unsigned long long)v));
    return commas((unsigned long long)v);
}

void translate_current_exception() {
    try {
        throw;
    } catch (const PyAlready&) {
    } catch (const Recorded&) {
    } catch (const Error& e) {
        if (!PyErr_Occurred()) PyErr_SetString(e.type, e.msg.c_str());
    } catch (const std::bad_alloc& e) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::bad_cast& e) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::bad_typeid& e) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::domain_error& e) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::invalid_argument& e) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::ios_base::failure& e) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_IOError, e.what());
    } catch (const std::out_of_range& e) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::overflow_error& e) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const std::range_error& e) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ArithmeticError, e.what());
    } catch (const std::underflow_error& e) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ArithmeticError, e.what());
    } catch (const std::exception& e) {
        // Has to stay below the handlers for derived types, which it would otherwise hide. A
        // length_error or a plain runtime_error ends up here.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
    }
}

void throw_null_view(std::source_location l) {
    throw Error(PyExc_ValueError, "Cannot create array view from a NULL pointer (empty work buffer)", l);
}

}  // namespace tovan
