// Pieces shared by the CSR and CSC normalisation kernels: the integer count
// of a stored value, the log step in the precision of each value type, the
// target sums, and the checks of the arguments both forms rely on.
#pragma once

#include "frame/frame.hpp"

#include <cmath>
#include <cstring>
#include <type_traits>

namespace tovan::normalize_impl {

inline constexpr float TARGET_SUM = 10000.0f;

// A floating-point value outside [0, 2^64): truncated toward zero and reduced
// modulo 2^64, as a negative integer value wraps; NaN and infinities add 0.
inline uint64_t count_of_far(double x) {
    if (!std::isfinite(x)) return 0;
    const double r = std::fmod(std::trunc(x), 0x1p64);   // exact, |r| < 2^64
    return r >= 0 ? (uint64_t)r : (uint64_t)0 - (uint64_t)(-r);
}

// The unsigned 64-bit addend of one stored value to its cell's total:
// floats truncate toward zero, signed integers are sign-extended and
// reinterpreted, unsigned integers are taken as they are.
template <class V>
inline uint64_t count_of(V x) {
    if constexpr (std::is_floating_point_v<V>) {
        if (x >= V(0) && x < V(0x1p64)) [[likely]]
            return (uint64_t)x;
        return count_of_far((double)x);
    } else if constexpr (std::is_signed_v<V>) {
        return (uint64_t)(int64_t)x;
    } else {
        return (uint64_t)x;
    }
}

// log1p of a stored value scaled by its cell's factor, as float32: double
// precision for float64 data, single precision (log1pf) for everything else,
// integers rounded to float32 first.
template <class V>
inline float log_value(V x, float f) {
    if constexpr (std::is_same_v<V, double>)
        return (float)::log1p((double)f * x);
    else if constexpr (std::is_same_v<V, float>)
        return ::log1pf(f * x);
    else
        return ::log1pf(f * (float)x);
}

// Within one cell the scale factor is fixed and counts repeat (mostly small
// integers), so the log of each small integral value is computed once per
// cell and reused.  The cached value is the same computation on the same
// operands, so results do not change.
template <class V>
struct LogCache {
    static constexpr uint32_t K = 256;
    uint32_t stamp[K];
    float value[K];
    uint32_t cell = 0;

    LogCache() { std::memset(stamp, 0, sizeof stamp); }

    void next_cell() {
        if (++cell == 0) {
            std::memset(stamp, 0, sizeof stamp);
            cell = 1;
        }
    }

    // Slot of x when x is one of the integers 0 .. K-1 (+0.0 only, not -0.0).
    static bool slot(V x, uint32_t& k) {
        if constexpr (std::is_floating_point_v<V>) {
            if (!(x >= V(0) && x < V(K)) || std::signbit(x)) return false;
            k = (uint32_t)x;
            return (V)k == x;
        } else {
            if ((uint64_t)(std::conditional_t<std::is_signed_v<V>, int64_t, uint64_t>)x >= K) return false;
            k = (uint32_t)x;
            return true;
        }
    }

    float operator()(V x, float f) {
        uint32_t k;
        if (!slot(x, k)) return log_value(x, f);
        if (stamp[k] == cell) return value[k];
        const float y = log_value(x, f);
        stamp[k] = cell;
        value[k] = y;
        return y;
    }
};

// The target sum of methods other than 0: mean total of the passing cells,
// both operands rounded to float32.
inline float mean_of(uint64_t total, uint64_t count) { return (float)total / (float)count; }

// Sum of the cells' second-pass totals, passing cells only, in cell order.
inline float new_factor(const float* new_row_sums, uint64_t n, const char* pass, uint64_t num_passing) {
    float s = 0.0f;
    if (pass) {
        for (uint64_t i = 0; i < n; ++i)
            if (pass[i]) s += new_row_sums[i];
        return s / (float)num_passing;
    }
    for (uint64_t i = 0; i < n; ++i) s += new_row_sums[i];
    return s / (float)n;
}

// Checks common to both forms, before anything is written.
inline void check_cells(uint64_t row_sums_len, bool reads_mask, bool has_mask, uint64_t mask_len,
                        uint64_t num_cells) {
    require(row_sums_len >= num_cells, "row_sums has %s entries, but num_cells is %s", commas(row_sums_len).c_str(),
            commas(num_cells).c_str());
    if (reads_mask && has_mask)
        require(mask_len >= num_cells, "SIEVEL_column has %s entries, but num_cells is %s",
                commas(mask_len).c_str(), commas(num_cells).c_str());
}

inline void check_output(uint64_t out_len, uint64_t data_len) {
    require(out_len >= data_len, "normalized_data has %s entries, but data has %s", commas(out_len).c_str(),
            commas(data_len).c_str());
}

}  // namespace tovan::normalize_impl
