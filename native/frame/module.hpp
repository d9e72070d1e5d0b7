// Function objects, signature tables and module start-up.
//
// One declaration per Python-visible function:
//
//   template <class I> void getnnz_csr(Arr<const I> indptr, Arr<unsigned> output, uint32_t num_threads);
//   ...
//   static void define(tovan::Module& m) {
//       m.generic<IndexT>("getnnz_csr", "indptr output num_threads", TOVAN_KERNEL(getnnz_csr));
//       m.plain<&concatenate_dense>("concatenate_dense", "arrays num_threads");
//   }
//   TOVAN_MODULE(corekit, define)
//
// The type lists give the generic parameters in key order; every combination
// becomes an instance, in product order (first list slowest).  The dispatch
// parameter of each generic parameter is the first parameter whose C++ type
// changes with it.
#pragma once

#include "frame.hpp"

#include <array>
#include <tuple>
#include <vector>

namespace tovan {

template <class... Ts> struct TL { static constexpr size_t size = sizeof...(Ts); };

// Type lists of the system.
using IndexT = TL<int, long long>;
using IntegerT = TL<int, unsigned, long long, unsigned long long>;
using ValueT = TL<int, unsigned, long long, unsigned long long, float, double>;
using WordT = TL<unsigned, unsigned long long>;
using SelectorT = TL<int, unsigned, long long, unsigned long long>;

enum class PKind : uint8_t { Array, Scalar, List, Object };

struct ParamDesc {
    PKind kind;
    Elem elem;
    uint8_t ndim;
    bool writable;
    bool optional;
    bool operator==(const ParamDesc&) const = default;
};

// Storage for one converted argument.
union Slot {
    struct { void* ptr; Py_ssize_t shape[2]; PyObject* owner; } a;
    long long i;
    unsigned long long u;
    double d;
    float f;
    bool b;
    PyObject* o;
};

template <class A> struct param_traits;
template <class T, int ND, bool Opt> struct param_traits<ArrT<T, ND, Opt>> {
    static constexpr ParamDesc desc{PKind::Array, elem_of<std::remove_const_t<T>>::value, (uint8_t)ND,
                                    !std::is_const_v<T>, Opt};
    static ArrT<T, ND, Opt> get(const Slot& s) {
        ArrT<T, ND, Opt> a;
        a.ptr = (T*)s.a.ptr;
        a.shape[0] = s.a.shape[0];
        a.shape[1] = s.a.shape[1];
        a.owner = s.a.owner;
        return a;
    }
};
#define TOVAN_SCALAR_PARAM(CT, FIELD)                                                     \
    template <> struct param_traits<CT> {                                                 \
        static constexpr ParamDesc desc{PKind::Scalar, elem_of<CT>::value, 0, false, false}; \
        static CT get(const Slot& s) { return (CT)s.FIELD; }                              \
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
    static constexpr ParamDesc desc{PKind::List, Elem::None, 0, false, true};
    static List get(const Slot& s) { return List{s.o}; }
};
template <> struct param_traits<Obj> {
    static constexpr ParamDesc desc{PKind::Object, Elem::None, 0, false, true};
    static Obj get(const Slot& s) { return Obj{s.o}; }
};

// Everything an instance needs at run time, shared by all its calls.
struct FuncObject;   // the Python function object (frame.cpp)

struct Spec {
    const char* plain_name;
    PyObject* const* param_names;     // interned at start-up
    const ParamDesc* descs;
    int nparams;
};

// Non-template call machinery (frame.cpp).
// The most parameters a function can take.
inline constexpr int kMaxParams = 32;

struct CallFrame {
    FuncObject* self;
    Py_buffer bufs[kMaxParams];
    int nbufs = 0;
    Slot slots[kMaxParams];
    explicit CallFrame(FuncObject* f) : self(f) {}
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
    static PyObject* invoke(const Slot* s, std::index_sequence<I...>) {
        if constexpr (std::is_void_v<R>) {
            F(param_traits<A>::get(s[I])...);
            Py_RETURN_NONE;
        } else {
            return to_py<R>(F(param_traits<A>::get(s[I])...));
        }
    }
};

template <auto F>
PyObject* thunk(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    using Tr = fn_traits<decltype(F)>;
    static_assert(Tr::arity <= kMaxParams, "too many parameters");
    CallFrame fr((FuncObject*)self);
    if (!fr.convert(args, nargsf, kwnames)) return fr.fail();
    try {
        PyObject* r = Tr::template invoke<F>(fr.slots, std::make_index_sequence<Tr::arity>{});
        if (!r) return fr.fail();
        return r;
    } catch (...) {
        return fr.fail_current();
    }
}

struct InstanceDef {
    vectorcallfunc call;
    const ParamDesc* descs;
    int nparams;
    std::vector<int> idx;         // position in each type list
    std::vector<Elem> types;      // chosen element type of each generic parameter
};

template <auto F>
InstanceDef make_instance(std::vector<int> idx, std::vector<Elem> types) {
    using Tr = fn_traits<decltype(F)>;
    return InstanceDef{&thunk<F>, Tr::descs, Tr::arity, std::move(idx), std::move(types)};
}

// Enumerate the product of the type lists, first list slowest.
template <class Maker, class Chosen, int... Idx> struct Emitter;
template <class Maker, class... Chosen, int... Idx>
struct Emitter<Maker, TL<Chosen...>, Idx...> {
    template <class... Lists>
    static void run(std::vector<InstanceDef>& out) {
        if constexpr (sizeof...(Lists) == 0) {
            constexpr auto fp = Maker{}(TL<Chosen...>{});
            out.push_back(make_instance<fp>({Idx...}, {elem_of<Chosen>::value...}));
        } else {
            run_first<Lists...>(out);
        }
    }
    template <class First, class... Rest>
    static void run_first(std::vector<InstanceDef>& out) {
        [&]<class... Ts, size_t... K>(TL<Ts...>, std::index_sequence<K...>) {
            (Emitter<Maker, TL<Chosen..., Ts>, Idx..., (int)K>::template run<Rest...>(out), ...);
        }(First{}, std::make_index_sequence<First::size>{});
    }
};

// Introspection attributes of a function with its own argument handling (new
// references; empty ones read as no defaults, no keyword defaults, no
// annotations, no documentation).
struct FunctionAttrs {
    Owned doc, defaults, kwdefaults, annotations;
};

// Module under construction: the start-up fills it and then creates the
// function objects in declaration order.
struct Module {
    PyObject* module;     // borrowed
    PyObject* dict;       // borrowed
    bool ok = true;

    template <class... Lists, class Maker>
    void generic(const char* name, const char* params, Maker) {
        std::vector<InstanceDef> inst;
        Emitter<Maker, TL<>>::template run<Lists...>(inst);
        std::vector<std::vector<Elem>> lists;
        (lists.push_back(list_elems(Lists{})), ...);
        add_generic(name, params, std::move(inst), std::move(lists));
    }
    template <auto F>
    void plain(const char* name, const char* params) {
        using Tr = fn_traits<decltype(F)>;
        add_plain(name, params, &thunk<F>, Tr::descs, Tr::arity);
    }
    // A function that takes its arguments as given (vectorcall) and converts
    // them itself: `params` names them, the first `npos` positional or keyword,
    // the rest keyword-only; `attrs` describe it as a Python function does.
    void add_own(const char* name, const char* params, int npos, vectorcallfunc call, FunctionAttrs attrs);
    // Bind an extra attribute (steals nothing; value is borrowed).
    void attr(const char* name, PyObject* value);

    template <class... Ts>
    static std::vector<Elem> list_elems(TL<Ts...>) { return {elem_of<Ts>::value...}; }
    void add_generic(const char* name, const char* params, std::vector<InstanceDef> inst,
                     std::vector<std::vector<Elem>> lists);
    void add_plain(const char* name, const char* params, vectorcallfunc call, const ParamDesc* descs,
                   int nparams);
};

// The module's identity, fixed at build time.
struct ModuleInfo {
    const char* name;                 // "corekit"
    void (*define)(Module&);          // creates the functions and attributes
    int (*before_functions)(Module&); // optional: publication and binding (0 ok, -1 error)
    // Leave NumPy alone at start-up: its array type is taken at the first
    // dispatch instead, and arguments are classified by their buffers alone
    // when NumPy cannot be imported then.
    bool numpy_on_first_dispatch = false;
    // An instance answers `__signatures__` with None instead of having no
    // such attribute.
    bool instance_signatures_none = false;
};

PyObject* module_init(PyModuleDef* def, ModuleInfo* info);

// The instruction-set level this build is for (2, 3 or 4).
#ifndef TOVAN_LEVEL
#error "TOVAN_LEVEL must be defined"
#endif
#define TOVAN_STR2(x) #x
#define TOVAN_STR(x) TOVAN_STR2(x)
#define TOVAN_PACKAGE "tovan.x86_64_v" TOVAN_STR(TOVAN_LEVEL)
#define TOVAN_FOLDER "tovan/x86_64_v" TOVAN_STR(TOVAN_LEVEL)

// Qualified names of this module ("tovan.x86_64_v3.corekit") and its recorded
// source path ("tovan/x86_64_v3/corekit"); set at start-up.
extern const char* g_module_name;
extern const char* g_dotted_name;
extern const char* g_source_path;

// The namespace of this module (borrowed), where kernels look up the names
// its start-up bound; null before the start-up.
PyObject* module_globals();

}  // namespace tovan

#define TOVAN_KERNEL(fn) [ ]<class... T_>(::tovan::TL<T_...>) consteval { return &fn<T_...>; }

// Optional further arguments give numpy_on_first_dispatch and
// instance_signatures_none, in this order.
#define TOVAN_MODULE(NAME, DEFINE, BEFORE, ...)                                         \
    static ::tovan::ModuleInfo tovan_module_info_{#NAME, DEFINE, BEFORE __VA_OPT__(, ) __VA_ARGS__}; \
    static PyModuleDef tovan_module_def_;                                               \
    extern "C" __attribute__((visibility("default"))) PyObject* PyInit_##NAME(void) { \
        return ::tovan::module_init(&tovan_module_def_, &tovan_module_info_);          \
    }
