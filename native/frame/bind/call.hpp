// One call of a kernel from Python: the parameter descriptions that a
// kernel's C++ signature yields, the conversion of the arguments into them,
// and the thunk that calls the kernel and turns its result into a Python
// object.  Binding half: a kernel author never includes this.
#pragma once

#ifdef TOVAN_KERNEL_HALF
#error "this is the binding half of the frame (frame/bind/): the kernel half and a module's kernel headers include frame/ only; registration goes in module.cpp, or in registrars.hpp beside the kernels"
#endif

#include "frame/frame.hpp"

#include <tuple>
#include <type_traits>
#include <utility>

namespace tovan {

// Element types of the parameters: what a buffer's format must match, and
// the keys of the signature tables.
enum class Elem : uint8_t { I32, U32, I64, U64, F32, F64, Char, Bool, None };

template <class T> struct elem_of { static constexpr Elem value = Elem::None; };
template <> struct elem_of<int> { static constexpr Elem value = Elem::I32; };
template <> struct elem_of<unsigned> { static constexpr Elem value = Elem::U32; };
template <> struct elem_of<long> { static constexpr Elem value = Elem::I64; };
template <> struct elem_of<long long> { static constexpr Elem value = Elem::I64; };
template <> struct elem_of<unsigned long> { static constexpr Elem value = Elem::U64; };
template <> struct elem_of<unsigned long long> { static constexpr Elem value = Elem::U64; };
template <> struct elem_of<float> { static constexpr Elem value = Elem::F32; };
template <> struct elem_of<double> { static constexpr Elem value = Elem::F64; };
template <> struct elem_of<char> { static constexpr Elem value = Elem::Char; };
template <> struct elem_of<bool> { static constexpr Elem value = Elem::Bool; };

// The C name ("int", "unsigned int", ..., "char") and size of an element
// type (buffers.cpp).
const char* elem_name(Elem e);
size_t elem_size(Elem e);

enum class ParamKind : uint8_t { Array, Scalar, List, Object };

struct ParamDesc {
    ParamKind kind;
    Elem elem;
    uint8_t ndim;
    bool writable;
    bool optional;
    bool operator==(const ParamDesc&) const = default;
};

// One converted argument.
union ArgValue {
    struct { void* ptr; Py_ssize_t shape[2]; PyObject* owner; } a;
    long long i;
    unsigned long long u;
    double d;
    float f;
    bool b;
    PyObject* o;
};

// What each C++ parameter type is, and how to take it out of an ArgValue.
// The kinds a kernel may take are listed in frame/arrays.hpp; anything else
// stops the compile here, at the kernel's registration, rather than refusing
// every argument at run time.
template <class A> struct param_traits {
    static_assert(sizeof(A) == 0,
                  "a kernel parameter must be Arr/Arr2/OptArr/OptArr2 of an element type listed below, a scalar "
                  "(int, unsigned, long, long long, unsigned long, unsigned long long, int32_t, uint32_t, int64_t, "
                  "uint64_t, float, double, bool), List or Obj (frame/arrays.hpp)");
};
template <class T, int ND, bool Opt> struct param_traits<ArrT<T, ND, Opt>> {
    static_assert(elem_of<std::remove_const_t<T>>::value != Elem::None &&
                      elem_of<std::remove_const_t<T>>::value != Elem::Bool,
                  "an array parameter's element type must be int, unsigned, long, long long, unsigned long, "
                  "unsigned long long (int32_t, uint32_t, int64_t, uint64_t), float, double or char (a mask: bool, "
                  "int8 and uint8 arrays all match char) (frame/arrays.hpp)");
    static constexpr ParamDesc desc{ParamKind::Array, elem_of<std::remove_const_t<T>>::value, (uint8_t)ND,
                                    !std::is_const_v<T>, Opt};
    static ArrT<T, ND, Opt> get(const ArgValue& s) {
        ArrT<T, ND, Opt> a;
        a.ptr = (T*)s.a.ptr;
        a.shape[0] = s.a.shape[0];
        a.shape[1] = s.a.shape[1];
        a.owner = s.a.owner;
        return a;
    }
};
#define TOVAN_SCALAR_PARAM(CT, FIELD)                                                          \
    template <> struct param_traits<CT> {                                                      \
        static constexpr ParamDesc desc{ParamKind::Scalar, elem_of<CT>::value, 0, false, false}; \
        static CT get(const ArgValue& s) { return (CT)s.FIELD; }                               \
    };
TOVAN_SCALAR_PARAM(int, i)
TOVAN_SCALAR_PARAM(long, i)
TOVAN_SCALAR_PARAM(long long, i)
TOVAN_SCALAR_PARAM(unsigned, u)
TOVAN_SCALAR_PARAM(unsigned long, u)
TOVAN_SCALAR_PARAM(unsigned long long, u)
TOVAN_SCALAR_PARAM(float, f)
TOVAN_SCALAR_PARAM(double, d)
TOVAN_SCALAR_PARAM(bool, b)
#undef TOVAN_SCALAR_PARAM
template <> struct param_traits<List> {
    static constexpr ParamDesc desc{ParamKind::List, Elem::None, 0, false, true};
    static List get(const ArgValue& s) { return List{s.o}; }
};
template <> struct param_traits<Obj> {
    static constexpr ParamDesc desc{ParamKind::Object, Elem::None, 0, false, true};
    static Obj get(const ArgValue& s) { return Obj{s.o}; }
};

struct FunctionObject;   // the Python function object (function.hpp)

// The most parameters a function can take.
inline constexpr int kMaxParams = 32;

// Which failure a call reports when it both leaves out a required argument
// and has a keyword that cannot be taken (not a string, naming no parameter,
// or naming one already given positionally).  Each is part of the contract
// of the functions that use it.
enum class CheckOrder : uint8_t {
    KeywordsFirst,   // kernels: each keyword refused as it comes, a missing argument after all of them
    RequiredFirst,   // Module::add_own's functions: a missing argument, then the keywords that did not fit
};

// How a function takes its parameters: the first `npos` positionally or by
// keyword, the first `nrequired` of those required (the rest have defaults),
// the others keyword-only with defaults.  A kernel takes all of its
// parameters positionally or by keyword and requires each of them.
struct ParamLayout {
    PyObject* const* names;   // interned, nparams of them
    int nparams;
    int npos;
    int nrequired;
    CheckOrder order;
};

// Collect the arguments of a call into `out` in parameter order (borrowed
// references; null for a parameter not given).  A wrong number of positional
// arguments reads "takes exactly N" when every positional parameter is
// required, else "takes at least N" or "takes at most N".  False with
// TypeError set.
bool collect_args(const char* name, const ParamLayout& layout, PyObject* const* args, size_t nargsf,
                  PyObject* kwnames, PyObject** out);

// Acquire one array argument as a parameter of description d.  False with
// an exception set.
bool acquire_buffer(PyObject* o, const ParamDesc& d, Py_buffer* buf, ArgValue* s);

// Convert one scalar argument.  False with an exception set.
bool convert_scalar(PyObject* o, Elem e, ArgValue* s);

struct CallFrame {
    FunctionObject* self;
    Py_buffer bufs[kMaxParams];
    int nbufs = 0;
    ArgValue values[kMaxParams];
    explicit CallFrame(FunctionObject* f) : self(f) {}
    ~CallFrame();
    // Collect and convert; false with an exception set on failure.
    bool convert(PyObject* const* args, size_t nargsf, PyObject* kwnames);
    // Error exit: translate the in-flight C++ exception (if any), add the
    // traceback entry and return null.
    PyObject* fail_current();
    PyObject* fail();
};

template <class R> PyObject* to_py(R r) {
    if constexpr (std::is_same_v<R, bool>) {
        return PyBool_FromLong(r);
    } else if constexpr (std::is_same_v<R, Ref>) {
        return r.obj;
    } else if constexpr (std::is_same_v<R, std::pair<bool, bool>>) {
        return Py_BuildValue("(OO)", r.first ? Py_True : Py_False, r.second ? Py_True : Py_False);
    } else if constexpr (std::is_floating_point_v<R>) {
        return PyFloat_FromDouble((double)r);
    } else if constexpr (std::is_integral_v<R> && std::is_signed_v<R>) {
        return PyLong_FromLongLong((long long)r);
    } else if constexpr (std::is_integral_v<R>) {
        return PyLong_FromUnsignedLongLong((unsigned long long)r);
    } else {
        static_assert(sizeof(R) == 0, "unsupported kernel result type");
    }
}

template <class F> struct fn_traits;
template <class R, class... A> struct fn_traits<R (*)(A...)> {
    using result = R;
    static constexpr int arity = sizeof...(A);
    static constexpr ParamDesc descs[sizeof...(A) ? sizeof...(A) : 1] = {param_traits<A>::desc...};
    template <auto F, size_t... I>
    static PyObject* invoke(const ArgValue* s, std::index_sequence<I...>) {
        if constexpr (std::is_void_v<R>) {
            F(param_traits<A>::get(s[I])...);
            Py_RETURN_NONE;
        } else {
            return to_py<R>(F(param_traits<A>::get(s[I])...));
        }
    }
};

// The body of a function with its own argument conversion (Module::add_own):
// it gets the arguments in parameter order, null for one not given.
using OwnBody = PyObject* (*)(PyObject* const* args);

// The vectorcall entry of every function registered with Module::add_own: its
// arguments collected by the function's layout, then its body called.
PyObject* own_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames);

// The vectorcall entry of kernel F.
template <auto F>
PyObject* thunk(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    using Tr = fn_traits<decltype(F)>;
    static_assert(Tr::arity <= kMaxParams, "too many parameters");
    CallFrame fr((FunctionObject*)self);
    if (!fr.convert(args, nargsf, kwnames)) return fr.fail();
    try {
        PyObject* r = Tr::template invoke<F>(fr.values, std::make_index_sequence<Tr::arity>{});
        if (!r) return fr.fail();
        return r;
    } catch (...) {
        return fr.fail_current();
    }
}

}  // namespace tovan
