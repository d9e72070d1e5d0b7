// Regions: the first failure of a share, kept and raised after the region;
// and signal checks that know whether they run inside one.
#include "parallel.hpp"
#include "origin.hpp"
#include "hold.hpp"

namespace tovan {

namespace detail {
thread_local Region* current_region = nullptr;
}  // namespace detail

// PyErr_Fetch moves the error out of this thread's state, so the worker leaves with none pending
// and the region owns the three references.
void Region::record_pending(std::source_location at) {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    if (!t) {
        PyErr_SetString(PyExc_SystemError, "kernel failed without setting an exception");
        PyErr_Fetch(&t, &v, &tb);
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // The interpreter lock, held by the caller, makes this test and the store one step among
    // workers; later failures are dropped with their references.
    if (!exc_type) {
        exc_type = t;
        exc_value = v;
        exc_tb = tb;
        where = at;
    } else {
        Py_XDECREF(t);
        Py_XDECREF(v);
        Py_XDECREF(tb);
    }
}

void Region::record_current() {
    std::source_location at{};
    bool recorded = false;
    try {
        throw;
    } catch (const Recorded&) {
        // check_signals has already kept this failure, so neither translation nor the lock is
        // needed.
        recorded = true;
    } catch (const Error& e) {
        at = e.loc;
    } catch (...) {
    }
    if (!recorded) {
        PyGILState_STATE g = PyGILState_Ensure();
        try {
            throw;
        } catch (...) {
            translate_current_exception();
        }
        record_pending(at);
        PyGILState_Release(g);
    }
    failed.store(true);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void Region::finish() {
    if (!exc_type && !failed.load()) return;
    if (exc_type) {
        PyErr_Restore(exc_type, exc_value, exc_tb);
        // PyErr_Restore took over the references, so clearing the pointers stops the destructor
        // from releasing them a second time.
        exc_type = exc_value = exc_tb = nullptr;
    } else if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "parallel region failed without an exception");
    }
    add_traceback_entry((int)where.line());
    throw PyAlready{};
}

Region::~Region() {
    Py_XDECREF(exc_type);
    Py_XDECREF(exc_value);
    Py_XDECREF(exc_tb);
}

void check_signals() {
    Region* r = detail::current_region;
    if (!r) {
        test_hold();
        if (PyErr_CheckSignals() < 0) throw PyAlready{};
        return;
    }
    // Python runs signal handlers only on its main thread, and of the team only thread 0, the
    // caller, can be that one; the others skip the lock.
    if (omp_get_thread_num() != 0) return;
    PyGILState_STATE g = PyGILState_Ensure();
    test_hold();
    int rc = PyErr_CheckSignals();
    if (rc < 0) r->record_pending(std::source_location::current());
    PyGILState_Release(g);
    if (rc < 0) {
        r->failed.store(true);
        throw Recorded{};
    }
}

}  // namespace tovan
