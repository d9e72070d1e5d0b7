// The functions of rowkit, one registrar each.  A registrar sits in the file
// of its kernel, next to it: the kernels are spread over several files so that
// their instances compile in parallel, and a registrar instantiates the entry
// points of every type combination of its kernel.  module.cpp calls them in
// the order in which the functions enter the module namespace.
#pragma once

#include "frame/bind/module.hpp"

namespace tovan::rowkit {

void define_cast(Module& m);                               // cast.cpp
void define_check_bounds_only(Module& m);                  // validate.cpp
void define_check_bounds_and_negative_indices(Module& m);  // validate.cpp
void define_check_bounds_and_wrap_around(Module& m);       // validate.cpp
void define_csr_has_canonical_format(Module& m);           // formats.cpp
void define_csr_has_sorted_indices(Module& m);             // formats.cpp
void define_csr_sort_indices(Module& m);                   // sort.cpp
void define_get_csr_submatrix1(Module& m);                 // submatrix.cpp
void define_get_csr_submatrix1_check(Module& m);           // submatrix.cpp
void define_get_csr_submatrix1_sorted(Module& m);          // submatrix.cpp
void define_get_csr_submatrix2(Module& m);                 // submatrix.cpp
void define_get_csr_submatrix2_sorted(Module& m);          // submatrix.cpp
void define_csr_row_index(Module& m);                      // rows.cpp
void define_csr_row_index_check(Module& m);                // rows.cpp
void define_csr_row_slice(Module& m);                      // rows.cpp
void define_csr_row_slice_check(Module& m);                // rows.cpp
void define_csr_column_index1(Module& m);                  // colindex.cpp
void define_csr_column_index2(Module& m);                  // colindex.cpp
void define_csr_outer_index1(Module& m);                   // colindex.cpp
void define_csr_outer_index2(Module& m);                   // colindex.cpp
void define_csr_sample_values(Module& m);                  // sample_register_values.cpp
void define_csr_sample_values_canonical(Module& m);        // sample_register_canonical.cpp
void define_csr_sample_values_sorted(Module& m);           // sample_register_sorted.cpp
void define_csr_tocsc(Module& m);                          // tocsc.cpp
void define_csr_eliminate_zeros(Module& m);                // zeros.cpp
void define_wrap_around(Module& m);                        // validate.cpp

}  // namespace tovan::rowkit
