// Trimmed-mean-of-M-values (TMM) scaling factors of samples against a
// reference sample, rescaled to a geometric mean of one and multiplied by
// each sample's library size.
//
// Precision: counts of float64 matrices go through double-precision
// logarithms (rounded to single when stored); every other count type is
// converted to single precision first.  The reciprocal library sizes follow
// the library-size type (see LibRule).  Everything else is single precision,
// except the per-gene variance, which is formed in double.
#pragma once

#include "frame/frame.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

namespace tovan::sizefit {

// Reciprocal and relative library sizes by the library-size type.
template <class L>
struct LibRule {
    // 1 / library size
    static float inverse(L lib) {
        if constexpr (std::is_same_v<L, float>)
            return 1.0f / lib;
        else
            return (float)(1.0 / (double)lib);
    }
    // ref_library_size / library size
    static float relative(float ref_lib, L lib) {
        if constexpr (std::is_same_v<L, double>)
            return (float)((double)ref_lib / lib);
        else
            return ref_lib / (float)lib;
    }
    // rescaled factor x library size, stored in single precision
    static float times(float f, L lib) {
        if constexpr (std::is_same_v<L, double>)
            return (float)((double)f * lib);
        else
            return f * (float)lib;
    }
};

// Logarithms by the count type: double precision for float64 counts.
template <class X>
struct CountRule {
    static constexpr bool wide = std::is_same_v<X, double>;
    // log2(count x scale)
    static float log_scaled(X count, float scale) {
        if constexpr (wide)
            return (float)std::log2(count * (double)scale);
        else
            return log2f((float)count * scale);
    }
    // (ref_log + log2(scale x count)) / 2
    static float abundance(float ref_log, float scale, X count) {
        if constexpr (wide)
            return (float)(((double)ref_log + std::log2((double)scale * count)) * 0.5);
        else
            return (ref_log + log2f(scale * (float)count)) * 0.5f;
    }
    // log2(c' / ref_count x relative), c' the count rounded to single
    static float log_ratio(X count, X ref_count, float relative) {
        const float c = (float)count;
        if constexpr (wide)
            return (float)std::log2((double)c / ref_count * (double)relative);
        else
            return log2f(c / (float)ref_count * relative);
    }
};

// trunc(x) as a 64-bit integer, defined for every float: NaN gives 0 and
// values beyond the 64-bit range give the nearest limit.
inline int64_t trunc_to_i64(float x) {
    if (std::isnan(x)) return 0;
    if (x >= 9223372036854775808.0f) return std::numeric_limits<int64_t>::max();
    if (x < -9223372036854775808.0f) return std::numeric_limits<int64_t>::min();
    return (int64_t)x;
}

// A key whose unsigned order is the order of the float values: equal values
// (-0 and +0 too) share a key, every NaN gets the largest key, which no
// number has.
constexpr uint32_t NAN_KEY = 0xFFFFFFFFu;
inline uint32_t order_key(float v) {
    if (std::isnan(v)) return NAN_KEY;
    if (v == 0.0f) v = 0.0f;
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

// Working arrays of one thread (or of the serial form): num_genes entries each.
template <class X>
struct Scratch {
    std::unique_ptr<float[]> logR, absE, logR_rank, absE_rank;
    std::unique_ptr<X[]> counts, ref_counts;
    std::unique_ptr<uint64_t[]> keys, keys_tmp;   // (order key, position) pairs of the rank sort
    void size(uint32_t n) {
        logR.reset(new float[n]);
        absE.reset(new float[n]);
        logR_rank.reset(new float[n]);
        absE_rank.reset(new float[n]);
        counts.reset(new X[n]);
        ref_counts.reset(new X[n]);
        keys.reset(new uint64_t[n]);
        keys_tmp.reset(new uint64_t[n]);
    }
};

// Average ranks (1-based, ties share the mean of their positions) of v[0 .. n).
// The sort is a radix sort on the order keys; equal values get equal ranks
// whatever their order.
__attribute__((noinline)) inline void average_ranks(const float* v, float* rank, uint32_t n, uint64_t* keys, uint64_t* tmp) {
    if (n == 0) return;
    for (uint32_t i = 0; i < n; ++i) keys[i] = ((uint64_t)order_key(v[i]) << 32) | i;
    if (n < 64) {
        std::sort(keys, keys + n);
    } else {
        constexpr uint32_t W = 11, B = 1u << W, M = B - 1;
        static_assert(3 * W >= 32);
        uint32_t count[3][B];
        for (auto& c : count) std::fill(c, c + B, 0u);
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t k = (uint32_t)(keys[i] >> 32);
            ++count[0][k & M];
            ++count[1][(k >> W) & M];
            ++count[2][k >> (2 * W)];
        }
        uint64_t* src = keys;
        uint64_t* dst = tmp;
        for (uint32_t q = 0; q < 3; ++q) {
            const uint32_t shift = 32 + q * W;
            uint32_t* c = count[q];
            if (c[(src[0] >> shift) & M] == n) continue;   // one digit: order unchanged
            exclusive_scan(c, B);
            for (uint32_t i = 0; i < n; ++i) dst[c[(src[i] >> shift) & M]++] = src[i];
            std::swap(src, dst);
        }
        if (src != keys) std::copy(src, src + n, keys);
    }
    // Runs of equal values; a NaN equals nothing, so each NaN is a run of its own.
    uint32_t s = 0;
    while (s < n) {
        const uint32_t x = (uint32_t)(keys[s] >> 32);
        uint32_t e = s + 1;
        if (x != NAN_KEY)
            while (e < n && (uint32_t)(keys[e] >> 32) == x) ++e;
        const float r = (float)((double)(s + e + 1) / 2.0);
        for (uint32_t p = s; p < e; ++p) rank[(uint32_t)keys[p]] = r;
        s = e;
    }
}

// Quantities of the reference sample, computed once per call.  The
// reciprocal library sizes are taken once per sample beforehand, so the
// per-sample work depends on the count type only.
template <class X>
struct Reference {
    const X* x;                  // X, num_samples x num_genes
    uint32_t num_genes;
    const X* ref_row;
    const float* inverse_library_sizes;
    float inverse_ref_library_size;
    const float* inverse_relative_library_size;
    const float* log_normalized_X_ref;
    float logratio_trim, sum_trim, A_cutoff;

    // Trim window [lo, hi] of n ranks.
    static void window(uint32_t n, float trim, float& lo, float& hi) {
        const int64_t c = trunc_to_i64((float)n * trim);
        lo = (float)(uint32_t)((uint32_t)c + 1u);
        hi = (float)(uint32_t)(n - (uint32_t)c);
    }

    // The TMM factor of sample k (one copy per count type, shared by the
    // instances of every library-size type).
    __attribute__((noinline)) float factor(uint32_t k, Scratch<X>& s) const {
        using CR = CountRule<X>;
        const float inverse_library_size = inverse_library_sizes[k];
        const float total_inverse_library_size = inverse_library_size + inverse_ref_library_size;
        const float relative = inverse_relative_library_size[k];
        const X* row = x + (uint64_t)k * num_genes;
        float* logR = s.logR.get();
        float* absE = s.absE.get();
        X* counts = s.counts.get();
        X* ref_counts = s.ref_counts.get();
        uint32_t n = 0;
        bool large_enough_logR = false;
        for (uint32_t j = 0; j < num_genes; ++j) {
            const X count = row[j], ref_count = ref_row[j];
            if (count == 0 || ref_count == 0) continue;
            const float a = CR::abundance(log_normalized_X_ref[j], inverse_library_size, count);
            if (!(a > A_cutoff)) continue;
            const float m = CR::log_ratio(count, ref_count, relative);
            logR[n] = m;
            absE[n] = a;
            counts[n] = count;
            ref_counts[n] = ref_count;
            ++n;
            large_enough_logR |= std::fabs((double)m) >= 1e-6;
        }
        if (!large_enough_logR) return 1.0f;
        float* logR_rank = s.logR_rank.get();
        float* absE_rank = s.absE_rank.get();
        average_ranks(logR, logR_rank, n, s.keys.get(), s.keys_tmp.get());
        average_ranks(absE, absE_rank, n, s.keys.get(), s.keys_tmp.get());
        float loL, hiL, loS, hiS;
        window(n, logratio_trim, loL, hiL);
        window(n, sum_trim, loS, hiS);
        float total_weight = 0.0f, weighted = 0.0f;
        uint32_t inside = 0;
        for (uint32_t i = 0; i < n; ++i) {
            if (loL <= logR_rank[i] && logR_rank[i] <= hiL && loS <= absE_rank[i] && absE_rank[i] <= hiS) {
                const float variance =
                    (float)(1.0 / (double)counts[i] + 1.0 / (double)ref_counts[i] - (double)total_inverse_library_size);
                const float weight = 1.0f / variance;
                total_weight += weight;
                weighted += logR[i] * weight;
                ++inside;
            }
        }
        // No gene in both windows: nothing to average, the sample keeps the
        // reference's scale.
        if (inside == 0) return 1.0f;
        return exp2f(weighted / total_weight);
    }
};

// The size factor of every sample.
//   X_[samples, genes]    in: the counts, one row per sample (X in Python)
//   logratio_trim, sum_trim  the fraction of ranks trimmed at each end, by
//                         log ratio and by abundance
//   A_cutoff              genes of abundance at most this are left out
//   ref_sample            the reference sample's row
//   sizefit[samples]      out, caller-allocated
//   library_size[samples] in: each sample's library size
template <class X, class L>
void calc_sizefit(OptArr2<const X> X_, float logratio_trim, float sum_trim, float A_cutoff, uint32_t ref_sample,
                  Arr<float> sizefit, Arr<L> library_size, uint32_t num_threads) {
    const uint64_t rows = (uint64_t)X_.rows(), cols = (uint64_t)X_.cols();
    require(rows > 0 && cols > 0, "X must have at least one sample and one gene, but its shape is (%llu, %llu)",
            (unsigned long long)rows, (unsigned long long)cols);
    if (rows > UINT32_MAX || cols > UINT32_MAX)
        throw Error(PyExc_OverflowError,
                    format("X has shape (%s, %s); samples and genes are counted in 32 bits (at most 4,294,967,295)",
                           commas(rows).c_str(), commas(cols).c_str()));
    const uint32_t num_samples = (uint32_t)rows, num_genes = (uint32_t)cols;
    require(ref_sample < num_samples, "ref_sample is %u, but X has only %u samples", ref_sample, num_samples);
    require(sizefit.usize() >= num_samples, "sizefit has %s entries, fewer than the %s samples of X",
            commas(sizefit.usize()).c_str(), commas(num_samples).c_str());
    require(library_size.usize() >= num_samples, "library_size has %s entries, fewer than the %s samples of X",
            commas(library_size.usize()).c_str(), commas(num_samples).c_str());

    const X* x = X_.data();
    const L* lib = library_size.data();
    std::vector<float> inverse_relative_library_size(num_samples), log_normalized_X_ref(num_genes),
        inverse_library_size(num_samples);

    // Reference quantities.
    const float ref_library_size = (float)lib[ref_sample];
    const float inverse_ref_library_size = LibRule<L>::inverse(lib[ref_sample]);
    for (uint32_t i = 0; i < num_samples; ++i) {
        inverse_relative_library_size[i] = LibRule<L>::relative(ref_library_size, lib[i]);
        inverse_library_size[i] = LibRule<L>::inverse(lib[i]);
    }
    const X* ref_row = x + (uint64_t)ref_sample * num_genes;
    for (uint32_t j = 0; j < num_genes; ++j)
        log_normalized_X_ref[j] = CountRule<X>::log_scaled(ref_row[j], inverse_ref_library_size);
    const Reference<X> ref{x,
                           num_genes,
                           ref_row,
                           inverse_library_size.data(),
                           inverse_ref_library_size,
                           inverse_relative_library_size.data(),
                           log_normalized_X_ref.data(),
                           logratio_trim,
                           sum_trim,
                           A_cutoff};

    float* out = sizefit.data();
    // Every sample's factor is computed alone: as many threads as the genes
    // pay for, the samples taken one at a time as threads come free.
    const uint64_t T =
        capped_team(num_threads, num_samples, {(uint64_t)num_samples * num_genes, grain::kEntries});
    if (T <= 1) {
        Scratch<X> s;
        s.size(num_genes);
        for (uint32_t k = 0; k < num_samples; ++k) out[k] = ref.factor(k, s);
    } else {
        std::vector<Scratch<X>> slots(T);
        parallel_pieces(
            T, num_samples, [&](uint64_t k, uint64_t t) { out[k] = ref.factor((uint32_t)k, slots[t]); },
            [&](uint64_t t) { slots[t].size(num_genes); });
    }

    // Geometric mean of one, then times the library sizes.
    float log_sum = 0.0f;
    for (uint32_t k = 0; k < num_samples; ++k) log_sum += logf(out[k]);
    const float scale = expf(-log_sum / (float)num_samples);
    for (uint32_t k = 0; k < num_samples; ++k) out[k] *= scale;
    for (uint32_t k = 0; k < num_samples; ++k) out[k] = LibRule<L>::times(out[k], lib[k]);
}

}  // namespace tovan::sizefit
