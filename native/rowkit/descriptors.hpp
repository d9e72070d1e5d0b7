// The sparse-matrix functions of rowkit: one list that fixes, for every
// function, its name, its arguments in call order and its generic parameters.
//
// Each entry: X(name, arguments, families of the generic parameters).
// Arguments: a bare name is an argument of one type in every instance; a mark
// after a colon says which generic parameter (counted from 0) carries it and
// how: "r" a read-only array, "w" an array the kernel writes, "s" a scalar.
// The first argument that a parameter carries is its dispatch argument.
//
// The entries are in the order in which the entry points enter the module
// namespace.  A signature table holds every combination of its parameters'
// families, the first parameter varying slowest.  Start-up checks that the
// keys and instance names of each registered kernel are the ones this list
// implies (see check_table in module.cpp).
//
// A kernel file registers a function with
//   ROWKIT_DEFINE(csr_tocsc, csr_tocsc_kernel)
// which defines tovan::rowkit::define_csr_tocsc; module.cpp calls the
// registrars that exist, in list order.
#pragma once

#include "frame/bind/module.hpp"

#include <array>
#include <initializer_list>
#include <cstddef>
#include <string>
#include <string_view>

namespace tovan::rowkit {

enum class Fam : uint8_t { Index, Selector, Value, Word };

struct FnDesc {
    const char* name;
    const char* args;
    int nfams;
    std::array<Fam, 4> fams;
};

using enum Fam;

// clang-format off
#define ROWKIT_FUNCTIONS(X)                                                                                         \
    X(cast, "input:0r output:1w num_threads", Value, Value)                                                        \
    X(check_bounds_only, "x:0r length num_threads", Word)                                                           \
    X(check_bounds_and_negative_indices, "x:0r length:0s num_threads", Index)                                        \
    X(check_bounds_and_wrap_around, "x:0w length:0s num_threads", Index)                                             \
    X(csr_has_canonical_format, "n_row Ap:0r Aj:0r num_threads", Index)                                             \
    X(csr_has_sorted_indices, "n_row Ap:0r Aj:0r num_threads", Index)                                               \
    X(csr_sort_indices, "n_row Ap:0r Aj:0w Ax:1w num_threads", Index, Word)                                         \
    X(get_csr_submatrix1, "n_row n_col Ap:0r Aj:0r ir0:0s ir1:0s ic0:0s ic1:0s Bp:0w num_threads", Index)            \
    X(get_csr_submatrix1_check, "n_row n_col Ap:0r Aj:0r ir0:0s ir1:0s ic0:0s ic1:0s Bp:0w num_threads", Index)      \
    X(get_csr_submatrix1_sorted, "n_row n_col Ap:0r Aj:0r ir0:0s ir1:0s ic0:0s ic1:0s Bp:0w num_threads", Index)     \
    X(get_csr_submatrix2,                                                                                           \
      "n_row n_col Ap:0r Aj:0r Ax:1r ir0:0s ir1:0s ic0:0s ic1:0s Bp:0w Bj:0w Bx:1w num_threads", Index, Word)        \
    X(get_csr_submatrix2_sorted,                                                                                    \
      "n_row n_col Ap:0r Aj:0r Ax:1r ir0:0s ir1:0s ic0:0s ic1:0s Bp:0w Bj:0w Bx:1w num_threads", Index, Word)        \
    X(csr_row_index, "n_row_idx rows:0r Ap:1r Aj:1r Ax:2r Bp:1w Bj:1w Bx:2w num_threads", Selector, Index, Word)    \
    X(csr_row_index_check, "n_row_idx rows:0r Ap:1r Aj:1r Ax:2r Bp:1w Bj:1w Bx:2w num_threads",                     \
      Selector, Index, Word)                                                                                        \
    X(csr_row_slice, "start stop step Ap:0r Aj:0r Ax:1r Bp:0w Bj:0w Bx:1w num_threads", Index, Word)                \
    X(csr_row_slice_check, "start stop step Ap:0r Aj:0r Ax:1r Bp:0w Bj:0w Bx:1w num_threads", Index, Word)          \
    X(csr_column_index1, "n_idx col_idxs:0r n_row n_col Ap:1r Aj:1r col_offsets:1w Bp:1w num_threads",              \
      Selector, Index)                                                                                              \
    X(csr_column_index2, "col_order col_offsets:0r nnz:0s Ap:0r Aj:0r Ax:1r Bp:0w Bj:0w Bx:1w num_threads",         \
      Index, Word)                                                                                                  \
    X(csr_outer_index1,                                                                                             \
      "row_indices:0r col_indices:1r num_columns Ap:2r Aj:2r col_offsets:2w Bp:2w num_threads",                     \
      Selector, Selector, Index)                                                                                    \
    X(csr_outer_index2,                                                                                             \
      "row_indices:0r col_order col_offsets:1r nnz:1s Ap:1r Aj:1r Ax:2r Bp:1w Bj:1w Bx:2w num_threads",             \
      Selector, Index, Word)                                                                                        \
    X(csr_sample_values, "n_row Ap:0r Aj:0r Ax:1r n_samples:0s Bi:2r Bj:3r Bx:1w num_threads",                      \
      Index, Value, Selector, Selector)                                                                             \
    X(csr_sample_values_canonical, "n_row Ap:0r Aj:0r Ax:1r n_samples:0s Bi:2r Bj:3r Bx:1w num_threads",            \
      Index, Word, Selector, Selector)                                                                              \
    X(csr_sample_values_sorted, "n_row Ap:0r Aj:0r Ax:1r n_samples:0s Bi:2r Bj:3r Bx:1w num_threads",               \
      Index, Value, Selector, Selector)                                                                             \
    X(csr_tocsc, "n_row n_col Ap:0r Aj:0r Ax:1r Bp:0w Bi:0w Bx:1w num_threads", Index, Word)                        \
    X(csr_eliminate_zeros, "n_row n_col Ap:0w Aj:0w Ax:1w", Index, Value)                                           \
    X(wrap_around, "x:0w length:0s num_threads", Index)
// clang-format on

#define ROWKIT_DESC(NAME, ARGS, ...) \
    FnDesc{#NAME, ARGS, (int)std::initializer_list<Fam>{__VA_ARGS__}.size(), {__VA_ARGS__}},
inline constexpr FnDesc FUNCTIONS[] = {ROWKIT_FUNCTIONS(ROWKIT_DESC)};
#undef ROWKIT_DESC

inline constexpr size_t NUM_FUNCTIONS = sizeof(FUNCTIONS) / sizeof(FUNCTIONS[0]);

consteval size_t fn_index(std::string_view name) {
    for (size_t k = 0; k < NUM_FUNCTIONS; ++k)
        if (name == FUNCTIONS[k].name) return k;
    throw "not a rowkit function";
}

template <Fam F> struct family;
template <> struct family<Fam::Index> { using type = IndexT; };
template <> struct family<Fam::Selector> { using type = SelectorT; };
template <> struct family<Fam::Value> { using type = ValueT; };
template <> struct family<Fam::Word> { using type = WordT; };

// "n_row Ap:0r" -> "n_row Ap"
std::string plain_params(const FnDesc& d);
// After registering function k: its table must hold exactly the keys and
// instance names that the list implies.  SystemError (m.ok = false) if not.
void check_table(Module& m, const FnDesc& d);

// Register function K with the kernel template that Maker names.
template <size_t K, class Maker>
void define_fn(Module& m, Maker mk) {
    constexpr FnDesc d = FUNCTIONS[K];
    [&]<size_t... P>(std::index_sequence<P...>) {
        m.generic<typename family<d.fams[P]>::type...>(d.name, plain_params(d).c_str(), mk);
    }(std::make_index_sequence<(size_t)d.nfams>{});
    check_table(m, d);
}

}  // namespace tovan::rowkit

// Registrar of one function; the name must be in FUNCTIONS.
#define ROWKIT_DEFINE(NAME, KERNEL)                                                                \
    void tovan::rowkit::define_##NAME(::tovan::Module& m) {                                        \
        ::tovan::rowkit::define_fn<::tovan::rowkit::fn_index(#NAME)>(m, TOVAN_KERNEL(KERNEL));     \
    }

// Every function's registrar, declared weak: a function whose kernel file is
// not part of the build has none, and start-up skips it.
namespace tovan::rowkit {
#define ROWKIT_DECLARE(NAME, ...) __attribute__((weak, visibility("hidden"))) void define_##NAME(::tovan::Module& m);
ROWKIT_FUNCTIONS(ROWKIT_DECLARE)
#undef ROWKIT_DECLARE
}  // namespace tovan::rowkit
