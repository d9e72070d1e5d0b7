// C-level function tables (see capi.hpp): corekit's table, its publication
// and its binding by the other modules, and the binding of SciPy's BLAS.
#include "capi.hpp"
#include "frame/blas.hpp"
#include "frame/corekit_api.hpp"
#include "frame/origin.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace tovan {

namespace {

// Signature texts (capsule names).  Functions of one C type share one text.
constexpr const char* SIG_GET_THREAD_OFFSET = "tovan_row_range (tovan_view, unsigned int const, unsigned int const)";
constexpr const char* SIG_GET_THREAD_OFFSETS = "void (tovan_view, unsigned int *, unsigned int const)";
// A capsule keeps the pointer to its name and does not copy the text, so these must stay string
// literals that live as long as the process. Binding compares them character by character; even a
// changed space makes a function count as having the wrong signature.
constexpr const char* SIG_NORM = "float (tovan_view)";
constexpr const char* SIG_RANDOM_FLOAT = "float (uint64_t *)";
constexpr const char* SIG_SRAND = "uint64_t (uint64_t const)";
constexpr const char* SIG_RAND = "unsigned int (uint64_t *)";
constexpr const char* SIG_RANDINT = "unsigned int (unsigned int const, uint64_t *)";
constexpr const char* SIG_BIN_COUNT_NOGIL = "void (tovan_view, tovan_view, unsigned int)";
constexpr const char* SIG_SGEMM =
    "void (char const, char const, int const, int const, int const, float const, float const *, int const, "
    "float const *, int const, float const, float *, int const)";
constexpr const char* SIG_SGEMV =
    "void (char const, int const, int const, float const, float const *, int const, float const *, int const, "
    "float const, float *, int const)";
constexpr const char* SIG_PARTIAL_DISTANCES =
    "void (float const *, float const *, float const *, float *, unsigned int const, unsigned int const, "
    "unsigned int const, unsigned int const)";
// The pop and sort functions of both heaps share this text, so the signature check cannot tell one
// from another; only the name in the table does.
constexpr const char* SIG_HEAP = "void (unsigned int *, float *, unsigned int const)";
constexpr const char* SIG_HEAP_REPLACE_TOP =
    "void (unsigned int *, float *, unsigned int const, float const, unsigned int const)";

// One published function, or one instance of a type-generic one.
struct Entry {
    // Used in both directions: publication reads the function's address from the slot, binding
    // writes the address it found into it.
    void** slot;              // its slot in corekit_api.hpp
    const char* function;     // plain name
    // A position of -1 goes with a null array_type. bracket_name would build a string from that
    // null, so it may be called only for entries with a position of 0 or more.
    int position;             // the instance's place in its type list; -1: not type-generic
    const char* array_type;   // the instance's array parameter, as its bracket name shows it
    const char* signature;
};

// corekit's table, in publication order; the instances of a function in the
// order of its type list.  Publication writes a plain function under its
// name, and the instances of a type-generic one under their instance names,
// then under their bracket names in alphabetical order.
namespace ck = corekit;
// Instances of one function must stand next to each other: publish_entries handles a run of equal
// names as one group, and published_names drops a repeat only when it directly follows.
const Entry TABLE[] = {
    {ck::norm.address(), "norm", -1, nullptr, SIG_NORM},
    {ck::random_normal.address(), "random_normal", -1, nullptr, SIG_RANDOM_FLOAT},
    {ck::random_uniform.address(), "random_uniform", -1, nullptr, SIG_RANDOM_FLOAT},
    {ck::get_thread_offset_int.address(), "get_thread_offset", 0, "const int[::1]", SIG_GET_THREAD_OFFSET},
    {ck::get_thread_offset_long_long.address(), "get_thread_offset", 1, "const long long[::1]", SIG_GET_THREAD_OFFSET},
    {ck::srand.address(), "srand", -1, nullptr, SIG_SRAND},
    {ck::rand.address(), "rand", -1, nullptr, SIG_RAND},
    {ck::randint.address(), "randint", -1, nullptr, SIG_RANDINT},
    {ck::bin_count_nogil_int.address(), "bin_count_nogil", 0, "const int[::1]", SIG_BIN_COUNT_NOGIL},
    {ck::bin_count_nogil_unsigned_int.address(), "bin_count_nogil", 1, "const unsigned int[::1]", SIG_BIN_COUNT_NOGIL},
    {ck::bin_count_nogil_long_long.address(), "bin_count_nogil", 2, "const long long[::1]", SIG_BIN_COUNT_NOGIL},
    {ck::bin_count_nogil_unsigned_long_long.address(), "bin_count_nogil", 3, "const unsigned long long[::1]",
     SIG_BIN_COUNT_NOGIL},
    {ck::get_thread_offsets_int.address(), "get_thread_offsets", 0, "const int[::1]", SIG_GET_THREAD_OFFSETS},
    {ck::get_thread_offsets_long_long.address(), "get_thread_offsets", 1, "const long long[::1]",
     SIG_GET_THREAD_OFFSETS},
    {ck::sgemm.address(), "sgemm", -1, nullptr, SIG_SGEMM},
    {ck::sgemv.address(), "sgemv", -1, nullptr, SIG_SGEMV},
    {ck::partial_distances.address(), "partial_distances", -1, nullptr, SIG_PARTIAL_DISTANCES},
    {ck::max_heap_pop.address(), "max_heap_pop", -1, nullptr, SIG_HEAP},
    {ck::max_heap_sort.address(), "max_heap_sort", -1, nullptr, SIG_HEAP},
    {ck::min_heap_pop.address(), "min_heap_pop", -1, nullptr, SIG_HEAP},
    {ck::min_heap_sort.address(), "min_heap_sort", -1, nullptr, SIG_HEAP},
    {ck::max_heap_replace_top.address(), "max_heap_replace_top", -1, nullptr, SIG_HEAP_REPLACE_TOP},
    {ck::min_heap_replace_top.address(), "min_heap_replace_top", -1, nullptr, SIG_HEAP_REPLACE_TOP},
};

// The names in a test-only variable ("srand sgemm", or with commas).
std::vector<std::string> names_for_test(const char* variable) {
    std::vector<std::string> names;
    const char* v = std::getenv(variable);
    // Each separator is stepped over singly, and an empty stretch adds no name: "srand, sgemm"
    // yields srand, then nothing between the comma and the space, then sgemm. An unset variable
    // yields no names.
    for (const char* p = v ? v : ""; *p;) {
        const size_t n = std::strcspn(p, " ,");
        if (n) names.emplace_back(p, n);
        p += n;
        if (*p) ++p;
    }
    return names;
}

// Test-only: TOVAN_TEST_UNBIND="srand sgemm" leaves these functions out of
// every binding, as a start-up that forgot them would, so that the tests see
// the refusal of a module that calls them.  TOVAN_TEST_BIND="get_thread_ofset"
// has every bind_corekit() ask for these names too, as a start-up that names
// them would, so that the tests see the refusal of a name that corekit does
// not publish.
bool unbound_for_test(const char* function) {
    // Whole names are compared, so listing get_thread_offset does not also leave out
    // get_thread_offsets.
    for (const std::string& name : names_for_test("TOVAN_TEST_UNBIND"))
        if (name == function) return true;
    return false;
}

// The names of corekit's table, in its order, each once.
std::string published_names() {
    std::string out;
    const char* last = "";
    for (const Entry& e : TABLE) {
        if (std::strcmp(e.function, last) == 0) continue;
        if (*last) out += ", ";
        // Appends the name and remembers it in one step; the next entry is compared with it, so
        // the instances of get_thread_offset give one name in the list.
        out += last = e.function;
    }
    return out;
}

// The position is written between the prefix and the function's name: the long long instance of
// get_thread_offset ends in "1get_thread_offset".
std::string instance_name(const Entry& e) { return FUSE_PREFIX + std::to_string(e.position) + e.function; }
// Gives, for example, "get_thread_offset[const int[::1]]".
std::string bracket_name(const Entry& e) { return std::string(e.function) + "[" + e.array_type + "]"; }

// The entries of `function` (the instances of a type-generic one in the
// alphabetical order of their bracket names), or none.
std::vector<const Entry*> entries_of(const char* function) {
    std::vector<const Entry*> out;
    for (const Entry& e : TABLE)
        if (std::strcmp(e.function, function) == 0) out.push_back(&e);
    // Comparing array types is enough, as the function names are equal. For bin_count_nogil the
    // order becomes int, long long, unsigned int, unsigned long long, which is positions 0, 2, 1,
    // 3.
    std::stable_sort(out.begin(), out.end(), [](const Entry* a, const Entry* b) {
        return a->array_type && b->array_type && std::strcmp(a->array_type, b->array_type) < 0;
    });
    return out;
}

// Store a capsule of `e`'s function under `name`.
int put(PyObject* table, const std::string& name, const Entry& e) {
    // PyCapsule_New refuses a null pointer, which is why publish_corekit checks every slot
    // beforehand. No destructor is given, since the capsule owns neither the function nor the
    // text.
    PyObject* cap = PyCapsule_New(*e.slot, e.signature, nullptr);
    if (!cap || PyDict_SetItemString(table, name.c_str(), cap) < 0) {
        Py_XDECREF(cap);
        return -1;
    }
    // The dictionary holds its own reference by now, so the one from PyCapsule_New is given up.
    Py_DECREF(cap);
    return 0;
}

int publish_entries(PyObject* table) {
    const size_t n = sizeof(TABLE) / sizeof(TABLE[0]);
    for (size_t i = 0; i < n;) {
        const Entry& first = TABLE[i];
        if (first.position < 0) {
            if (put(table, first.function, first) < 0) return -1;
            ++i;
            continue;
        }
        // Finds the end of the run that starts at i. The four bin_count_nogil entries form one run
        // and produce eight keys: four instance names first, then four bracket names, each pair
        // leading to the same function.
        size_t end = i;
        while (end < n && std::strcmp(TABLE[end].function, first.function) == 0) ++end;
        for (size_t k = i; k < end; ++k)
            if (put(table, instance_name(TABLE[k]), TABLE[k]) < 0) return -1;
        for (const Entry* e : entries_of(first.function))
            if (put(table, bracket_name(*e), *e) < 0) return -1;
        i = end;
    }
    return 0;
}

// Look one name up; 1 bound, 0 missing (only when tolerated), -1 error.
int lookup(PyObject* mod, const char* modname, const char* attr, const char* name, const char* sig, void** slot,
           bool tolerate_missing) {
    PyObject* table = PyObject_GetAttrString(mod, attr);
    if (!table) return -1;
    PyObject* key = PyUnicode_FromString(name);
    // A key that could not be created leaves cap null with its own exception pending, and that
    // takes the same error path as a failed lookup.
    PyObject* cap = key ? PyObject_GetItem(table, key) : nullptr;
    Py_XDECREF(key);
    Py_DECREF(table);
    if (!cap) {
        // Only a KeyError means that the name is absent; any other exception is passed on
        // unchanged. When absence is tolerated the slot is left as it was, which bind_table relies
        // on.
        if (PyErr_ExceptionMatches(PyExc_KeyError)) {
            PyErr_Clear();
            if (tolerate_missing) return 0;
            PyErr_Format(PyExc_ImportError, "%.200s does not export expected C %.8s %.200s", modname, "function", name);
        }
        return -1;
    }
    const char* got = PyCapsule_CheckExact(cap) ? PyCapsule_GetName(cap) : "";
    // The pointer is requested under the capsule's own name, so this call does not fail on a
    // differing signature; the comparison below does that and can show both texts. A capsule
    // without a name, or an object that is no capsule, ends with p null and is refused there too.
    void* p = (got && PyCapsule_CheckExact(cap)) ? PyCapsule_GetPointer(cap, got) : nullptr;
    if (!got) got = "";
    if (!p || strcmp(got, sig) != 0) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "C %.8s %.200s.%.200s has wrong signature (expected %.500s, got %.500s)",
                     "function", modname, name, sig, got);
        // Released only after the message is built, because got points at the name held by the
        // capsule.
        Py_DECREF(cap);
        return -1;
    }
    *slot = p;
    Py_DECREF(cap);
    return 1;
}

}  // namespace

// Fills the n slots from the table that the module keeps under attr; 0 on success, -1 with an
// exception set. The module is imported even when n is 0. After a failure, slots bound earlier in
// the same call stay filled.
int bind_table(const char* module_name, const char* attr, const Binding* b, int n) {
    PyObject* mod = PyImport_ImportModule(module_name);
    if (!mod) return -1;
    bool any_bracket = false;
    // All slots are cleared first, so that after the bracket pass a non-null slot means "found by
    // this call" and not a leftover from an earlier binding.
    for (int i = 0; i < n; ++i) {
        *b[i].slot = nullptr;
        if (b[i].bracket) any_bracket = true;
    }
    if (any_bracket) {
        for (int i = 0; i < n; ++i) {
            if (!b[i].bracket) continue;
            // Bracket names are tried first and may be missing. An instance not found this way
            // keeps a null slot and is looked up again below by its instance name, where a missing
            // name is an error.
            if (lookup(mod, module_name, attr, b[i].bracket, b[i].signature, b[i].slot, true) < 0) {
                Py_DECREF(mod);
                return -1;
            }
        }
        Py_DECREF(mod);
        mod = PyImport_ImportModule(module_name);
        if (!mod) return -1;
    }
    for (int i = 0; i < n; ++i) {
        if (*b[i].slot) continue;
        if (lookup(mod, module_name, attr, b[i].name, b[i].signature, b[i].slot, false) < 0) {
            Py_DECREF(mod);
            return -1;
        }
    }
    Py_DECREF(mod);
    return 0;
}

// Must run once corekit's slots hold their addresses. All of them are checked before the table is
// touched, so an empty slot cannot leave a half-written table behind.
int publish_corekit(PyObject* module) {
    for (const Entry& e : TABLE) {
        if (!*e.slot) {
            PyErr_Format(PyExc_SystemError, "corekit's C-level function %s has no address", e.function);
            return -1;
        }
    }
    // A table already on the module is added to, not replaced. Only an AttributeError leads to a
    // new one.
    PyObject* table = PyObject_GetAttrString(module, CAPI_ATTR);
    if (!table) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        table = PyDict_New();
        if (!table) return -1;
        if (PyObject_SetAttrString(module, CAPI_ATTR, table) < 0) {
            Py_DECREF(table);
            return -1;
        }
    }
    // The module already refers to this same dictionary, so entries written now are visible
    // through it without setting the attribute again.
    const int rc = publish_entries(table);
    Py_DECREF(table);
    return rc;
}

// Binds each named function, and for a type-generic one all its instances: "get_thread_offset"
// fills both the int and the long long slot.
int bind_corekit(std::initializer_list<const char*> functions) {
    // Has to live as long as asked, which keeps bare pointers into these strings.
    const std::vector<std::string> also = names_for_test("TOVAN_TEST_BIND");
    std::vector<const char*> asked(functions);
    for (const std::string& f : also) asked.push_back(f.c_str());
    std::vector<const Entry*> wanted;
    for (const char* f : asked) {
        const std::vector<const Entry*> found = entries_of(f);
        if (found.empty()) {
            // The module's own mistake: told where it is made and where the names are.
            const char* module = module_names().name;
            PyErr_Format(PyExc_ImportError,
                         "%s binds corekit's C-level function %s, which corekit does not publish: bind_corekit() in "
                         "before_functions of native/%s/module.cpp takes the names of corekit's table in "
                         "native/frame/bind/capi.cpp: %s",
                         module, f, module, published_names().c_str());
            return -1;
        }
        // Comes after the check for unknown names, so a misspelt name is refused even if the test
        // variable lists it. A function skipped here does not have its slot touched.
        if (unbound_for_test(f)) continue;
        wanted.insert(wanted.end(), found.begin(), found.end());
    }
    // The names outlive the binding.
    std::vector<std::string> names, brackets;
    // Reserving the full size is required, not a speed-up: the bindings keep c_str() pointers into
    // these strings, and a vector that grew would move short strings and leave those pointers
    // dangling.
    names.reserve(wanted.size());
    brackets.reserve(wanted.size());
    std::vector<Binding> b;
    for (const Entry* e : wanted) {
        const bool generic = e->position >= 0;
        names.push_back(generic ? instance_name(*e) : std::string(e->function));
        brackets.push_back(generic ? bracket_name(*e) : std::string());
        // A plain function such as norm gets a null bracket, which makes bind_table skip it in the
        // first pass and look it up by name alone.
        b.push_back({e->slot, names.back().c_str(), generic ? brackets.back().c_str() : nullptr, e->signature});
    }
    return bind_table(TOVAN_PACKAGE ".corekit", CAPI_ATTR, b.data(), (int)b.size());
}

// SciPy's Cython module publishes its functions in __pyx_capi__ with signature texts of its own:
// every argument is a pointer, in the Fortran manner, unlike corekit's sgemm, which takes its
// sizes and factors by value. Without bracket names there is a single pass, and a missing function
// is an ImportError.
int bind_scipy_blas() {
    static const char* const SIG_SCIPY_SGEMM =
        "void (char *, char *, int *, int *, int *, __pyx_t_5scipy_6linalg_11cython_blas_s *, "
        "__pyx_t_5scipy_6linalg_11cython_blas_s *, int *, __pyx_t_5scipy_6linalg_11cython_blas_s *, int *, "
        "__pyx_t_5scipy_6linalg_11cython_blas_s *, __pyx_t_5scipy_6linalg_11cython_blas_s *, int *)";
    static const char* const SIG_SCIPY_SGEMV =
        "void (char *, int *, int *, __pyx_t_5scipy_6linalg_11cython_blas_s *, "
        "__pyx_t_5scipy_6linalg_11cython_blas_s *, int *, __pyx_t_5scipy_6linalg_11cython_blas_s *, int *, "
        "__pyx_t_5scipy_6linalg_11cython_blas_s *, __pyx_t_5scipy_6linalg_11cython_blas_s *, int *)";
    std::vector<Binding> b;
    if (!unbound_for_test("sgemm")) b.push_back({blas::scipy_sgemm.address(), "sgemm", nullptr, SIG_SCIPY_SGEMM});
    if (!unbound_for_test("sgemv")) b.push_back({blas::scipy_sgemv.address(), "sgemv", nullptr, SIG_SCIPY_SGEMV});
    return bind_table("scipy.linalg.cython_blas", "__pyx_capi__", b.data(), (int)b.size());
}

// To be called after the bindings, since it reports any recorded slot that is still null. It stops
// at the first one, so several forgotten functions show up one at a time.
int check_called_slots(const char* module) {
    // The counter can exceed the array's capacity, so this test must precede the loop, which would
    // otherwise read past the end of g_called_slots. A count equal to the limit is still accepted.
    if (g_num_called_slots > kMaxCalledSlots) {
        PyErr_Format(PyExc_SystemError, "%s calls %d C-level functions through slots, more than the %d the frame records",
                     module, g_num_called_slots, kMaxCalledSlots);
        return -1;
    }
    for (int i = 0; i < g_num_called_slots; ++i) {
        const CalledSlot& c = g_called_slots[i];
        if (*c.fn) continue;
        if (c.source == SlotSource::Corekit)
            PyErr_Format(PyExc_ImportError,
                         "%s calls corekit's C-level function %s, which its start-up does not bind: name it in "
                         "bind_corekit() in before_functions of native/%s/module.cpp",
                         module, c.name, module);
        else
            PyErr_Format(PyExc_ImportError,
                         "%s calls SciPy's BLAS function %s, which its start-up does not bind: call "
                         "bind_scipy_blas() in before_functions of native/%s/module.cpp",
                         module, c.name, module);
        return -1;
    }
    return 0;
}

}  // namespace tovan
