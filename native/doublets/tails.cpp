// Binomial upper-tail log-probabilities of the co-expression statistics.
#include "coexpr.hpp"

#include <cmath>

namespace tovan::doublets {

namespace {

// Tables and constants, read-only for the life of the module.
constexpr double LGAM_A[5] = {0.0008116141674705085, -0.0005950619042843014, 0.0007936503404577169,
                              -0.002777777777300997, 0.08333333333333319};
constexpr double ERFC_R[6] = {0.5641895835477551, 1.2753666447299659, 5.019049726784267,
                              6.160209853109631,  7.409740605964742,  2.978865626393993};
constexpr double ERFC_Q[6] = {2.260528520767327,  9.396034016235054, 12.048951927855128,
                              17.081440747466004, 9.608965327192788, 3.3690752069827528};
// ln erfc near 0 as -2y P(y), y = x / sqrt(pi); highest power first.
constexpr double LN_ERFC_SERIES[14] = {0.00048204,          -0.00142906,          0.0013200243174,
                                       0.0009461589032,     -0.0045563339802,     0.00556964649138,
                                       0.00125993961762116, -0.01621575378835404, 0.02629651521057465,
                                       -0.001829764677455021, -0.09439510239319526, 0.28613578213673563,
                                       1.0,                 1.0};
constexpr double INV_SQRT_PI = 0.5641895835477563;
constexpr double INV_SQRT_2 = 0.7071067811865476;
constexpr double LN_SQRT_2PI = 0.9189385332046728;
constexpr double LN_2 = 0.6931471805599453;
constexpr double SERIES_BOUND = 0.02460783300575925;   // x^2 below this: the series

// ln Gamma(x) for an integer x >= 1.
inline double lgam(double x) {
    if (x <= 12.0) {
        double z = 1.0;
        for (double f = x - 1.0; f >= 2.0; f -= 1.0) z *= f;
        return std::log(z);
    }
    double q = (x - 0.5) * std::log(x) + (LN_SQRT_2PI - x);
    if (x > 100000000.0) return q;
    const double z = 1.0 / (x * x);
    if (x >= 1000.0)
        q += ((0.0007936507936507937 * z - 0.002777777777777778) * z + 0.08333333333333333) / x;
    else
        q += ((((LGAM_A[0] * z + LGAM_A[1]) * z + LGAM_A[2]) * z + LGAM_A[3]) * z + LGAM_A[4]) / x;
    return q;
}

// ln erfc(x), finite where erfc itself underflows.
inline double ln_erfc(double x) {
    if (x * x < SERIES_BOUND) {
        const double y = x * INV_SQRT_PI;
        double p = LN_ERFC_SERIES[0];
        for (int k = 1; k < 14; ++k) p = p * y + LN_ERFC_SERIES[k];
        return -2.0 * y * p;
    }
    if (x <= 8.0) return std::log(std::erfc(x));
    double r = ERFC_R[0];
    for (int k = 1; k < 6; ++k) r = r * x + ERFC_R[k];
    double q = x + ERFC_Q[0];
    for (int k = 1; k < 6; ++k) q = q * x + ERFC_Q[k];
    return std::log(r / q) - x * x;
}

// ln P(X >= k) for X ~ Binomial(n, p), k >= 1.
inline float log_tail(uint32_t k, double n, double p) {
    const double np = n * p;
    if (np > 10.0 && n * (1.0 - p) > 10.0) {
        const double x = (((double)k - 1.0) + 0.5 - np) / std::sqrt((1.0 - p) * np) * INV_SQRT_2;
        return (float)(ln_erfc(x) - LN_2);
    }
    // Exact tail, every term scaled by the largest one (at the mode or at k).
    const double lp = std::log(p), lq = std::log1p(-p);
    const double U = lgam(n + 1.0);
    const double m0 = std::floor(p * (n + 1.0));
    const uint64_t mode = (uint64_t)m0;
    const double m = mode <= (uint64_t)k - 1 ? (double)k : (double)mode;
    const double X = lgam(m + 1.0);
    const double A = lgam(n - m + 1.0);
    const double T1 = m * lp + U + (n - m) * lq;
    const double base = U - T1;
    double sum = 0.0;
    const uint64_t last = (uint64_t)n;
    for (uint64_t ii = k; ii <= last; ++ii) {
        const double i = (double)ii;
        sum += std::exp(i * lp + base + A + X - lgam(n - i + 1.0) + ((n - i) * lq - lgam(i + 1.0)));
    }
    return (float)(std::log(sum) - A + (T1 - X));
}

}  // namespace

void compute_S(Arr2<const unsigned> obs, Arr<const float> ps, uint32_t num_cells, Arr2<float> S,
               uint32_t num_threads) {
    const uint64_t G = ps.usize();
    require_square(obs, "obs", G, "ps lists");
    require_square(S, "S", G, "ps lists");
    const unsigned* o = obs.data();
    const uint64_t ostride = (uint64_t)obs.cols();
    float* out = S.data();
    const uint64_t sstride = (uint64_t)S.cols();
    const float* q = ps.data();
    const double n = (double)num_cells;

    auto row = [&](uint64_t i) {
        const double psi = q[i];
        const unsigned* orow = o + i * ostride;
        float* srow = out + i * sstride;
        for (uint64_t j = i + 1; j < G; ++j) {
            const uint32_t k = orow[j];
            if (k == 0) {
                srow[j] = 0.0f;
                continue;
            }
            const double psj = q[j];
            const double p = (1.0 - psj) * psi + psj * (1.0 - psi);
            srow[j] = log_tail(k, n, p);
        }
    };
    const uint64_t T = capped_team(num_threads, G, {G * (G - 1) / 2, grain::kCompute});
    if (T <= 1) {
        for (uint64_t i = 0; i + 1 < G; ++i) row(i);
        return;
    }
    // Rows differ in length and in cost (exact tails are slow), so the
    // threads take them one at a time; every element is computed the same way
    // whichever thread takes its row.
    parallel_pieces(T, G - 1, row);
}

}  // namespace tovan::doublets
