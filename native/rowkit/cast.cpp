// Element-type casting of one-dimensional arrays.
#include "kcommon.hpp"
#include "maint.hpp"
#include "registrars.hpp"

#include <immintrin.h>

#include <cstring>

namespace tovan::rowkit {

namespace {

// A float whose truncated value does not fit the integer type (NaN and the
// infinities included) has no meaningful integer value; it becomes 0 here
// rather than going through a conversion that C++ leaves undefined.
template <class Out, class In>
inline Out convert(In x) {
    if constexpr (std::is_floating_point_v<In> && std::is_integral_v<Out>) {
        constexpr int B = (int)sizeof(Out) * 8;
        if constexpr (std::is_signed_v<Out>) {
            constexpr In hi = B == 64 ? (In)9223372036854775808.0 : (In)2147483648.0;   // max + 1, exact
            constexpr bool below_exact = sizeof(In) == 8 && B == 32;                   // min - 1 exact
            const bool lo_ok = below_exact ? x > (In)(-2147483649.0) : x >= -hi;
            return (lo_ok && x < hi) ? (Out)x : (Out)0;
        } else {
            constexpr In hi = B == 64 ? (In)18446744073709551616.0 : (In)4294967296.0;
            return (x > (In)-1 && x < hi) ? (Out)x : (Out)0;
        }
    } else {
        return (Out)x;
    }
}

template <class In, class Out>
inline void convert_plain(const In* in, Out* out, uint64_t first, uint64_t end) {
    for (uint64_t i = first; i < end; ++i) out[i] = convert<Out>(in[i]);
}

// Outputs at least this large are written with streaming stores: blocks are
// converted into an aligned buffer and copied out without reading the
// destination into the cache first.  Twice the frame's STREAM_BYTES, from
// which plain copies stream: the extra pass through the buffer costs about
// what streaming saves up to some 16 MiB of output (float32 to float64 on one
// thread, 32 MiB last-level cache: 8 MiB takes 0.37 ms streamed against
// 0.18 to 0.23 ms with plain stores; 16 MiB 0.74 ms against 0.51 to 0.89 ms).
// The narrowing of 64-bit integers streams from registers without a buffer;
// from 8 to 16 MiB streaming makes it up to a quarter faster or slower
// depending on what reads the result next, so it keeps the same bound.
constexpr uint64_t STREAM_MIN_BYTES = 16u << 20;

#if defined(__AVX__)
using Lane = __m256i;
inline void stream_lane(void* dst, const void* src) { _mm256_stream_si256((Lane*)dst, _mm256_load_si256((const Lane*)src)); }
#else
using Lane = __m128i;
inline void stream_lane(void* dst, const void* src) { _mm_stream_si128((Lane*)dst, _mm_load_si128((const Lane*)src)); }
#endif

template <class In, class Out>
void convert_streaming(const In* in, Out* out, uint64_t first, uint64_t end) {
    constexpr uint64_t BLOCK = 2048;   // bytes per buffered block
    constexpr uint64_t C = BLOCK / sizeof(Out);
    uint64_t i = first;
    while (i < end && ((uintptr_t)(out + i) % sizeof(Lane)) != 0) {
        out[i] = convert<Out>(in[i]);
        ++i;
    }
    if (((uintptr_t)(out + i) % sizeof(Lane)) == 0) {
        alignas(64) Out tmp[C];
        for (; i + C <= end; i += C) {
            for (uint64_t k = 0; k < C; ++k) tmp[k] = convert<Out>(in[i + k]);
            char* dst = (char*)(out + i);
            for (uint64_t b = 0; b < BLOCK; b += sizeof(Lane)) stream_lane(dst + b, (const char*)tmp + b);
        }
        _mm_sfence();
    }
    convert_plain(in, out, i, end);
}

#if defined(__AVX2__)
// 64-bit integers to their low 32 bits, streamed straight from registers.
template <class In, class Out>
void truncate_streaming(const In* in, Out* out, uint64_t first, uint64_t end) {
    uint64_t i = first;
    while (i < end && ((uintptr_t)(out + i) % 32) != 0) {
        out[i] = convert<Out>(in[i]);
        ++i;
    }
    if (((uintptr_t)(out + i) % 32) == 0) {
        const __m256i low = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
        for (; i + 8 <= end; i += 8) {
            const __m256i a = _mm256_permutevar8x32_epi32(_mm256_loadu_si256((const __m256i*)(in + i)), low);
            const __m256i b = _mm256_permutevar8x32_epi32(_mm256_loadu_si256((const __m256i*)(in + i + 4)), low);
            _mm256_stream_si256((__m256i*)(out + i), _mm256_permute2x128_si256(a, b, 0x20));
        }
        _mm_sfence();
    }
    convert_plain(in, out, i, end);
}
#endif

template <class In, class Out>
inline void convert_range(const In* in, Out* out, uint64_t first, uint64_t end, bool streaming) {
    if constexpr (std::is_same_v<In, Out>) {
        if (end > first) std::memcpy(out + first, in + first, (end - first) * sizeof(In));
    } else if constexpr (sizeof(Out) >= sizeof(In)) {
        if (streaming)
            convert_streaming(in, out, first, end);
        else
            convert_plain(in, out, first, end);
    } else {
#if defined(__AVX2__)
        if constexpr (std::is_integral_v<In> && std::is_integral_v<Out>) {
            if (streaming) {
                truncate_streaming(in, out, first, end);
                return;
            }
        }
#endif
        convert_plain(in, out, first, end);
    }
}

}  // namespace

template <class In, class Out>
void cast(OptArr<const In> input, OptArr<Out> output, uint32_t num_threads) {
    const uint64_t n = len(input);
    require(len(output) >= n, "output holds %lld elements, fewer than the %llu of input", (long long)len(output),
            (unsigned long long)n);
    const In* in = input.data();
    Out* out = output.data();
    const bool streaming = n * sizeof(Out) >= STREAM_MIN_BYTES;
    // Threads beyond the number of elements would convert nothing.
    const uint64_t T = num_threads == 1 || n == 0
                           ? 1
                           : team_for(std::min<uint64_t>({team_or_default(num_threads), n, 1024}), {n, grain::kItems});
    if (T <= 1) {
        if (n) convert_range(in, out, 0, n, streaming);
        return;
    }
    const uint64_t P = pieces_for(T, n);
    parallel_pieces(T, P, [&](uint64_t s) {
        const Range r = split(n, P, s);
        convert_range(in, out, r.first, r.end, streaming);
    });
}

#define TOVAN_CAST(A, B) template void cast<A, B>(OptArr<const A>, OptArr<B>, uint32_t);
#define TOVAN_CAST_FROM(A) TOVAN_CAST(A, int) TOVAN_CAST(A, unsigned) TOVAN_CAST(A, long long) \
    TOVAN_CAST(A, unsigned long long) TOVAN_CAST(A, float) TOVAN_CAST(A, double)
TOVAN_CAST_FROM(int)
TOVAN_CAST_FROM(unsigned)
TOVAN_CAST_FROM(long long)
TOVAN_CAST_FROM(unsigned long long)
TOVAN_CAST_FROM(float)
TOVAN_CAST_FROM(double)

void define_cast(Module& m) {
    m.generic<ValueT, ValueT>("cast", "input output num_threads", TOVAN_KERNEL(cast));
}

}  // namespace tovan::rowkit
