// Registering kernels and creating a module.  The one part of the binding
// half a kernel author meets: each module's module.cpp lists its functions
//
//   template <class V, class I> void mito_mask_csr(Arr<const V> data, ..., uint32_t num_threads);
//   ...
//   static int before_functions(tovan::Module&) { return bind_corekit({"get_thread_offset"}); }
//   static void define(tovan::Module& m) {
//       m.generic<ValueT, IndexT>("mito_mask_csr", "data indices indptr ... num_threads",
//                                 TOVAN_KERNEL(mito_mask_csr));
//       m.plain<&some_function>("some_function", "arrays num_threads");   // not type-generic
//   }
//   TOVAN_MODULE(sievel, define, before_functions)
//
// before_functions (null when the module binds nothing) fills the slots of
// the C-level functions its kernels call (bind_corekit, capi.hpp); define
// creates the functions in the order they enter the module's namespace.
// The type lists give the generic parameters in key order; every combination
// becomes an instance, in product order (first list slowest), and the table
// of instances is the function's __signatures__.  The dispatch parameter of
// each generic parameter is the first parameter whose C++ type changes with
// it.  Python names of the parameters are given as text, in order.
#pragma once

#include "call.hpp"
#include "capi.hpp"
#include "frame/origin.hpp"

#include <vector>

namespace tovan {

template <class... Ts> struct TypeList { static constexpr size_t size = sizeof...(Ts); };

// Type lists of the system.
using IndexT = TypeList<int, long long>;
using IntegerT = TypeList<int, unsigned, long long, unsigned long long>;
using ValueT = TypeList<int, unsigned, long long, unsigned long long, float, double>;
using WordT = TypeList<unsigned, unsigned long long>;
using SelectorT = TypeList<int, unsigned, long long, unsigned long long>;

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
struct Emitter<Maker, TypeList<Chosen...>, Idx...> {
    template <class... Lists>
    static void run(std::vector<InstanceDef>& out) {
        if constexpr (sizeof...(Lists) == 0) {
            constexpr auto fp = Maker{}(TypeList<Chosen...>{});
            out.push_back(make_instance<fp>({Idx...}, {elem_of<Chosen>::value...}));
        } else {
            run_first<Lists...>(out);
        }
    }
    template <class First, class... Rest>
    static void run_first(std::vector<InstanceDef>& out) {
        [&]<class... Ts, size_t... K>(TypeList<Ts...>, std::index_sequence<K...>) {
            (Emitter<Maker, TypeList<Chosen..., Ts>, Idx..., (int)K>::template run<Rest...>(out), ...);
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
        Emitter<Maker, TypeList<>>::template run<Lists...>(inst);
        std::vector<std::vector<Elem>> lists;
        (lists.push_back(list_elems(Lists{})), ...);
        add_generic(name, params, std::move(inst), std::move(lists));
    }
    template <auto F>
    void plain(const char* name, const char* params) {
        using Tr = fn_traits<decltype(F)>;
        add_plain(name, params, &thunk<F>, Tr::descs, Tr::arity);
    }
    // A function that takes Python objects and converts them itself, laid out
    // as a Python function is: `params` names its parameters, the first `npos`
    // positional or keyword, the rest keyword-only; `attrs` describe it, and
    // its positional defaults (attrs.defaults) say how many of the `npos` are
    // optional, the last ones.  The frame collects the arguments (argument
    // errors are the caller's, without a traceback entry for the function)
    // and calls `body` with them in parameter order, null for one not given;
    // the body returns a new reference, or throws, or returns null with an
    // exception set.
    void add_own(const char* name, const char* params, int npos, OwnBody body, FunctionAttrs attrs);
    // Bind an extra attribute (steals nothing; value is borrowed).
    void attr(const char* name, PyObject* value);

    template <class... Ts>
    static std::vector<Elem> list_elems(TypeList<Ts...>) { return {elem_of<Ts>::value...}; }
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

// Start-up, for a module whose kernels open an interrupt channel: bind
// `threading`, `set_wakeup_fd` (from `signal`) and `socketpair` (from
// `socket`) in its namespace, where the channel looks them up at each use.  A
// missing name fails the start-up with ImportError.
void bind_interrupt_names(Module& m);

}  // namespace tovan

#define TOVAN_KERNEL(fn) [ ]<class... T_>(::tovan::TypeList<T_...>) consteval { return &fn<T_...>; }

// Optional further arguments give numpy_on_first_dispatch and
// instance_signatures_none, in this order.
#define TOVAN_MODULE(NAME, DEFINE, BEFORE, ...)                                         \
    static ::tovan::ModuleInfo tovan_module_info_{#NAME, DEFINE, BEFORE __VA_OPT__(, ) __VA_ARGS__}; \
    static PyModuleDef tovan_module_def_;                                               \
    extern "C" __attribute__((visibility("default"))) PyObject* PyInit_##NAME(void) { \
        return ::tovan::module_init(&tovan_module_def_, &tovan_module_info_);          \
    }
