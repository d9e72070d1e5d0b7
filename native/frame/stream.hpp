// Non-temporal (streaming) stores for large outputs written once, front to
// back: they go to memory without first reading each line into the cache,
// which saves a third of the memory traffic of a copy.  Small outputs keep
// ordinary stores, so they stay in the cache for their next reader.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace tovan {

// Copy n bytes (dst, src and n multiples of 4) with stores that bypass the
// cache: the written lines are not read first.  The caller ends its writes
// with stream_fence() before another thread may read them.
inline void stream_copy(void* dst_, const void* src_, size_t n) {
    char* dst = (char*)dst_;
    const char* src = (const char*)src_;
    while (n >= 4 && ((uintptr_t)dst & 15)) {
        int v;
        std::memcpy(&v, src, 4);
        _mm_stream_si32((int*)dst, v);
        dst += 4, src += 4, n -= 4;
    }
    for (; n >= 64; dst += 64, src += 64, n -= 64) {
        __m128i a = _mm_loadu_si128((const __m128i*)src), b = _mm_loadu_si128((const __m128i*)(src + 16));
        __m128i c = _mm_loadu_si128((const __m128i*)(src + 32)), d = _mm_loadu_si128((const __m128i*)(src + 48));
        _mm_stream_si128((__m128i*)dst, a);
        _mm_stream_si128((__m128i*)(dst + 16), b);
        _mm_stream_si128((__m128i*)(dst + 32), c);
        _mm_stream_si128((__m128i*)(dst + 48), d);
    }
    for (; n >= 16; dst += 16, src += 16, n -= 16)
        _mm_stream_si128((__m128i*)dst, _mm_loadu_si128((const __m128i*)src));
    for (; n >= 4; dst += 4, src += 4, n -= 4) {
        int v;
        std::memcpy(&v, src, 4);
        _mm_stream_si32((int*)dst, v);
    }
}

// Results at least this large are written with stream_copy.  From about
// 8 MiB a copy gains from streaming (8 cores, 32 MiB last-level cache: a
// dense row gather of 8 MiB, 0.47 ms streamed against 0.51 ms with plain
// stores on one thread; a CSR row selection breaks even between 8 and
// 12 MiB).  rowkit's cast streams only from 16 MiB: its conversion passes
// every value through a buffer first (STREAM_MIN_BYTES in its cast.cpp).
inline constexpr uint64_t STREAM_BYTES = 8u << 20;

// One element with a streaming store.
inline void stream_store(int* p, int v) { _mm_stream_si32(p, v); }
inline void stream_store(long long* p, long long v) { _mm_stream_si64(p, v); }

// dst[j] = src[j] + add (wrapping) for j < n, with streaming stores.
template <class I>
inline void stream_shift(I* dst, const I* src, size_t n, I add) {
    using U = std::make_unsigned_t<I>;
    size_t j = 0;
    for (; j < n && ((uintptr_t)(dst + j) & 15); ++j) stream_store(dst + j, (I)((U)src[j] + (U)add));
    const __m128i v = sizeof(I) == 4 ? _mm_set1_epi32((int)add) : _mm_set1_epi64x((long long)add);
    constexpr size_t per = 16 / sizeof(I);
    for (; j + per <= n; j += per) {
        __m128i x = _mm_loadu_si128((const __m128i*)(src + j));
        x = sizeof(I) == 4 ? _mm_add_epi32(x, v) : _mm_add_epi64(x, v);
        _mm_stream_si128((__m128i*)(dst + j), x);
    }
    for (; j < n; ++j) stream_store(dst + j, (I)((U)src[j] + (U)add));
}


// Makes the streaming stores of this thread visible before it leaves its share.
inline void stream_fence() { _mm_sfence(); }

}  // namespace tovan
