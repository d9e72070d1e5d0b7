// All-zero column test of a dense row-major matrix.
#pragma once

#include "frame/frame.hpp"

namespace tovan::corekit_impl {

// True when at least one column holds zeros only (-0.0 counts as zero).  Scans
// column by column down the rows and stops at the first non-zero element of a
// column and at the first all-zero column.
//   X                     in: (rows, columns), row-major; None has no columns
template <class V>
bool has_all_zero_columns(OptArr2<const V> X) {
    const uint64_t R = (uint64_t)X.rows(), C = X.none() ? 0 : (uint64_t)X.cols();
    if (C == 0) return false;
    if (R == 0) return true;
    const V* x = X.data();
    for (uint64_t c = 0; c < C; ++c) {
        const V* p = x + c;
        uint64_t r = 0;
        while (r < R && p[r * C] == V(0)) ++r;
        if (r == R) return true;
    }
    return false;
}

}  // namespace tovan::corekit_impl
