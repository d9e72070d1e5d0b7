// Interrupt channel (see interrupt.hpp).
#include "interrupt.hpp"
#include "origin.hpp"
#include "hold.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace tovan {

// A name of the module namespace (borrowed reference); throws NameError.
static PyObject* name(const char* n) {
    PyObject* g = module_globals();
    PyObject* v = g ? PyDict_GetItemString(g, n) : nullptr;
    // A null namespace and a missing key both end here, so callers never have to test the result
    // for null.
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", n);
        throw PyAlready{};
    }
    return v;
}

// Returns a new reference that the caller must release; a failed call leaves its Python exception
// set and throws PyAlready.
static PyObject* call_method0(PyObject* obj, const char* meth) {
    PyObject* r = PyObject_CallMethod(obj, meth, nullptr);
    if (!r) throw PyAlready{};
    return r;
}

static int as_c_int(PyObject* v) {
    long x = PyLong_AsLong(v);
    // -1 is also a legal value, so only a pending exception tells a failed conversion from a real
    // -1.
    if (x == -1 && PyErr_Occurred()) throw PyAlready{};
    if (x < INT_MIN || x > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
        throw PyAlready{};
    }
    return (int)x;
}

// fileno() of a socket object as a C int.
static int fileno_of(PyObject* sock) {
    PyObject* f = call_method0(sock, "fileno");
    int fd;
    try {
        fd = as_c_int(f);
    } catch (...) {
        Py_DECREF(f);
        throw;
    }
    Py_DECREF(f);
    return fd;
}

bool on_main_thread() {
    PyObject* cur = PyObject_CallMethod(name("threading"), "current_thread", nullptr);
    if (!cur) throw PyAlready{};
    PyObject* main = PyObject_CallMethod(name("threading"), "main_thread", nullptr);
    if (!main) {
        Py_DECREF(cur);
        throw PyAlready{};
    }
    // Identity is decided while both references are still held; after the release the pointers
    // could not be compared reliably.
    bool same = cur == main;
    Py_DECREF(cur);
    Py_DECREF(main);
    return same;
}

InterruptChannel::InterruptChannel(bool main_thread) : main_(main_thread) {
    // r, w = socketpair()
    PyObject* pair = PyObject_CallNoArgs(name("socketpair"));
    if (!pair) throw PyAlready{};
    PyObject* it = PyObject_GetIter(pair);
    if (!it) {
        // Only a TypeError is reworded to match Python's own unpacking message; any other
        // exception passes through unchanged. The type name is read before pair is released.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(pair)->tp_name);
        }
        Py_DECREF(pair);
        throw PyAlready{};
    }
    Py_DECREF(pair);
    PyObject* got[3] = {nullptr, nullptr, nullptr};
    int n = 0;
    // Asks for one item more than wanted, so that a surplus shows: two items stop the loop with n
    // = 2, three or more end it with n = 3. PyIter_Next returns null both at the end and on an
    // error, hence the PyErr_Occurred test below.
    for (; n < 3; ++n) {
        got[n] = PyIter_Next(it);
        if (!got[n]) break;
    }
    Py_DECREF(it);
    if (PyErr_Occurred() || n != 2) {
        if (!PyErr_Occurred()) {
            if (n < 2)
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", n);
            else
                PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        }
        for (auto* g : got) Py_XDECREF(g);
        throw PyAlready{};
    }
    r_ = got[0];
    w_ = got[1];
    // On failure below the destructor releases the sockets (which closes them)
    // and registers nothing: open_ is set only when everything succeeded.
    try {
        // poll() relies on a non-blocking read end to return at once when no byte is there, and
        // set_wakeup_fd refuses a blocking descriptor.
        for (PyObject* s : {r_, w_}) {
            PyObject* x = PyObject_CallMethod(s, "setblocking", "O", Py_False);
            if (!x) throw PyAlready{};
            Py_DECREF(x);
        }
        // Kept as a plain descriptor so that poll() can read without touching a Python object or
        // needing the lock.
        read_fd_ = fileno_of(r_);
        if (main_) {
            PyObject* wfd = PyObject_CallMethod(w_, "fileno", nullptr);
            if (!wfd) throw PyAlready{};
            // Returns the descriptor registered before, or -1 if there was none; close() puts it
            // back.
            PyObject* old = PyObject_CallOneArg(name("set_wakeup_fd"), wfd);
            Py_DECREF(wfd);
            if (!old) throw PyAlready{};
            // Registered from here on: the tear-down must run even if the
            // result does not convert.
            open_ = true;
            try {
                old_fd_ = as_c_int(old);
            } catch (...) {
                Py_DECREF(old);
                throw;
            }
            Py_DECREF(old);
            int a;
            if (take_channel_hold(&a)) {
                hold_fd_.store(a, std::memory_order_relaxed);
                holding_.store(true, std::memory_order_release);
            }
        }
        open_ = true;
    } catch (...) {
        // A constructor that throws gets no destructor call, so the registration and both
        // references are undone here. The previous descriptor is unknown at this point, hence -1.
        if (open_) {
            // set_wakeup_fd succeeded but its result did not: undo it.
            PyObject *t, *v, *tb;
            PyErr_Fetch(&t, &v, &tb);
            PyObject* x = PyObject_CallFunction(name("set_wakeup_fd"), "i", -1);
            Py_XDECREF(x);
            PyErr_Clear();
            PyErr_Restore(t, v, tb);
            open_ = false;
        }
        Py_CLEAR(r_);
        Py_CLEAR(w_);
        throw;
    }
}

void InterruptChannel::hold() noexcept {
    // The exchange hands the descriptor to one thread only, so the start is announced once however
    // many threads poll.
    const int a = hold_fd_.exchange(-1);
    if (a >= 0) announce(a);
    // Another poll may take the byte first: then its flag ends the wait.
    pollfd p{read_fd_, POLLIN, 0};
    // The 10 ms timeout makes a waiting thread look at the flag again; without it, a thread whose
    // byte was read by another would wait on an empty socket.
    while (!flag_.load(std::memory_order_acquire) && ::poll(&p, 1, 10) <= 0) {
    }
    holding_.store(false, std::memory_order_relaxed);
}

bool InterruptChannel::poll() noexcept {
    if (holding_.load(std::memory_order_relaxed)) [[unlikely]] hold();
    unsigned char b;
    if (recv(read_fd_, &b, 1, 0) > 0) {
        // The counter gives each reader its own slot, so threads never write the same element. It
        // keeps counting past kKeep, but those bytes are not stored.
        unsigned i = nread_.fetch_add(1, std::memory_order_relaxed);
        if (i < kKeep) read_bytes_[i] = b;
        flag_.fetch_or(1, std::memory_order_seq_cst);
    }
    // The flag, not this thread's own read, is the answer: one byte stops every polling thread.
    return flag_.load(std::memory_order_relaxed) != 0;
}

void InterruptChannel::close() {
    if (!open_) return;
    // Cleared first, so that if a step below throws, the destructor does not run close() a second
    // time.
    open_ = false;
    if (main_) {
        // Done before the socket is drained, so that new signals already go to the previous
        // descriptor and none arrive behind the drain.
        PyObject* x = PyObject_CallFunction(name("set_wakeup_fd"), "i", old_fd_);
        if (!x) throw PyAlready{};
        Py_DECREF(x);
        // Bytes that arrived here were meant for the previous descriptor.
        if (old_fd_ >= 0) {
            std::string pending;
            // Bytes taken by polls came first and so go out first, followed by those still in the
            // socket. The count may exceed the array: 70 reads leave 64 stored bytes.
            unsigned kept = nread_.load(std::memory_order_acquire);
            if (kept > kKeep) kept = kKeep;
            pending.assign((const char*)read_bytes_, kept);
            unsigned char buf[256];
            ssize_t got;
            while ((got = recv(read_fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) pending.append((const char*)buf, (size_t)got);
            size_t off = 0;
            // A write may take only part of the data, so off advances by what was accepted.
            while (off < pending.size()) {
                ssize_t put = write(old_fd_, pending.data() + off, pending.size() - off);
                if (put < 0 && errno == EINTR) continue;
                if (put <= 0) break;   // full or gone: the interpreter drops such bytes too
                off += (size_t)put;
            }
        }
    }
    PyObject* x = call_method0(r_, "close");
    Py_DECREF(x);
    x = call_method0(w_, "close");
    Py_DECREF(x);
}

InterruptChannel::~InterruptChannel() {
    if (open_) {
        PyObject *t, *v, *tb;
        // Set aside so that the Python calls in close() start without a pending exception; it is
        // restored below.
        PyErr_Fetch(&t, &v, &tb);
        try {
            close();
        } catch (...) {
            // Nothing may leave a destructor, so a failing close() is dropped in favour of the
            // earlier exception or, without one, reported as unraisable.
            if (t) PyErr_Clear();   // the failure that brought us here wins
            else PyErr_WriteUnraisable(nullptr);
        }
        if (t) PyErr_Restore(t, v, tb);
    }
    Py_XDECREF(r_);
    Py_XDECREF(w_);
}

// Expects a pending Python exception, since PyAlready tells the caller that one is set.
void InterruptChannel::close_and_rethrow() {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    try {
        close();
    } catch (...) {
        // The failure of close() is now the pending exception, so the saved one is released
        // instead of restored.
        Py_XDECREF(t);
        Py_XDECREF(v);
        Py_XDECREF(tb);
        throw;
    }
    PyErr_Restore(t, v, tb);
    throw PyAlready{};
}

}  // namespace tovan
