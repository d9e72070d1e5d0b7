// harmonize: the parts of a Harmony run that the chunked and the serial form
// share: argument checks, batch weights, the cell order, the objective
// totals, the ridge inverse and the progress lines.
#include "harmony.hpp"

#include "frame/corekit_api.hpp"

namespace tovan::harmonize::detail {

// Validates a run's arrays and settings, then does the arithmetic around its clustering and
// correction steps. check_arguments comes first: the other functions index by the Sizes it returns
// without checking again. The masses E and O lie as B slabs of K floats, and both the objective
// totals and the ridge inverse read them that way. A Ridge is used in a fixed order: prepare
// inverts one small matrix per cluster, coefficients multiplies the inverses with the sums in S,
// which must be filled by then, and apply subtracts the result from a range of cells. Printer
// calls Python's print, so it needs the interpreter lock.
Sizes check_arguments(const char* fn, const Arr2<const float>& PCs, const Arr2<float>& Z, const Arr2<float>& Y,
                      const Arr2<float>& R, const Arr<const uint32_t>& batch_labels, uint32_t num_batches,
                      uint32_t max_clustering_iterations, float block_proportion, uint32_t chunk_size) {
    Sizes z{};
    z.N = (uint64_t)Z.rows();
    z.d = (uint64_t)Z.cols();
    z.K = (uint64_t)Y.rows();
    z.B = num_batches;
    require(z.N > 0, "%s() needs at least one cell, but Z has no rows", fn);
    require(z.d > 0, "%s() needs at least one dimension, but Z has no columns", fn);
    require(z.K > 0, "%s() needs at least one cluster, but Y has no rows", fn);
    require(z.B > 0, "%s() needs at least one batch, but num_batches is 0", fn);
    require(PCs.rows() == Z.rows() && PCs.cols() == Z.cols(),
            "PCs has shape (%lld, %lld), but Z has shape (%lld, %lld); they must be equal", (long long)PCs.rows(),
            (long long)PCs.cols(), (long long)Z.rows(), (long long)Z.cols());
    require(Y.cols() == Z.cols(), "Y has %lld columns, but Z has %lld; they must be equal", (long long)Y.cols(),
            (long long)Z.cols());
    require(R.rows() == Z.rows() && R.cols() == Y.rows(),
            "R has shape (%lld, %lld), but must have shape (%lld, %lld): one row per cell of Z and one column per "
            "cluster of Y",
            (long long)R.rows(), (long long)R.cols(), (long long)Z.rows(), (long long)Y.rows());
    require(batch_labels.usize() == z.N, "batch_labels has %lld entries, but Z has %llu rows (cells)",
            (long long)batch_labels.size(), (unsigned long long)z.N);
    require(chunk_size > 0, "chunk_size must be at least 1");
    require(max_clustering_iterations > 0, "max_clustering_iterations must be at least 1");
    require(std::isfinite(block_proportion) && block_proportion > 0.0f && block_proportion <= 1.0f,
            "block_proportion is %g, but must lie in (0, 1]", (double)block_proportion);
    // Every BLAS dimension is a C int; cell numbers are 32-bit.
    constexpr uint64_t INT_LIMIT = 2147483647u;
    if (z.N > 0xffffffffu) throw Error(PyExc_OverflowError, format("%s() takes at most 4,294,967,295 cells", fn));
    // B must stay below the limit, not just reach it, because the ridge matrices have B + 1 rows
    // and that count is passed to BLAS as an int too.
    if (z.d > INT_LIMIT || z.K > INT_LIMIT || z.B >= INT_LIMIT)
        throw Error(PyExc_OverflowError,
                    format("%s() takes at most 2,147,483,647 dimensions, clusters and batches", fn));
    // Clipped to N, so there is at least one chunk: 10 cells with chunk_size 4 make 3 chunks, and
    // with chunk_size 100 a single chunk of 10.
    z.chunk = chunk_size < z.N ? chunk_size : z.N;
    if (z.chunk > INT_LIMIT)
        throw Error(PyExc_OverflowError, format("%s() takes at most 2,147,483,647 cells per chunk", fn));
    z.num_chunks = ceil_div(z.N, z.chunk);
    // Rounded up, so the last block may be short: 10 cells at 0.25 give 2.5, hence blocks of 3 and
    // four of them, the last with one cell.
    z.block_size = (uint64_t)std::ceil((float)z.N * block_proportion);
    require(z.block_size > 0, "block_proportion %g gives blocks of no cells", (double)block_proportion);
    z.num_blocks = ceil_div(z.N, z.block_size);
    // Batch labels are counted into B bins.
    const uint32_t* lab = batch_labels.data();
    uint32_t top = 0;
    for (uint64_t i = 0; i < z.N; ++i) top = lab[i] > top ? lab[i] : top;
    require(top < num_batches, "batch_labels holds the batch %u, but num_batches is %u", top, num_batches);
    return z;
}

void batch_weights(const Arr<const uint32_t>& batch_labels, std::vector<uint32_t>& N_b, std::vector<float>& Pr_b,
                   std::vector<float>& theta_batch, const Sizes& z, float theta, float tau, uint32_t threads) {
    // A view on N_b's own storage, so the counts land there directly; N_b must already hold B
    // entries.
    Arr<unsigned> counts;
    counts.ptr = N_b.data();
    counts.shape[0] = (Py_ssize_t)z.B;
    counts.owner = Py_None;
    {
        Unlocked nogil(threads > 1);
        corekit::bin_count(batch_labels, counts, threads);
    }
    // Asked only after the scope above has closed, because PyErr_Occurred needs the interpreter
    // lock.
    if (PyErr_Occurred()) throw PyAlready{};
    const float q = 1.0f / (float)z.N;
    // Infinite when tau is 0, but then the branch that uses it is not taken.
    const float v = 1.0f / ((float)z.K * tau);
    for (uint64_t b = 0; b < z.B; ++b) {
        Pr_b[b] = (float)N_b[b] * q;
        if (tau > 0.0f) {
            // Small batches get a weaker penalty: theta is scaled by 1 - exp(-N_b / (K * tau))^2.
            // With K = 10, tau = 5 and 50 cells, e is about 0.368 and the factor about 0.865; an
            // empty batch gets 0.
            const float e = std::exp(-(float)N_b[b] * v);
            theta_batch[b] = (float)((1.0 - (double)(e * e)) * (double)theta);
        } else {
            theta_batch[b] = theta;
        }
    }
}

// Inside-out Fisher-Yates: fills order with a permutation of 0 .. N-1 without needing its earlier
// contents, given draws j in [0, i]. Draws 0, 0, 1 build [0], [1, 0], [1, 2, 0]. The 32-bit cast
// of i + 1 holds because check_arguments limits N.
void shuffle(std::vector<uint32_t>& order, uint64_t N, uint64_t* state) {
    for (uint64_t i = 0; i < N; ++i) {
        const uint32_t j = corekit::randint((uint32_t)(i + 1), state);
        order[i] = order[j];
        order[j] = (uint32_t)i;
    }
}

Objective objective_totals(float kmeans_sum, float entropy_sum, const float* E, const float* O,
                           const float* theta_batch, float* diversity, float* cluster_penalty, const Sizes& z,
                           float sigma) {
    Objective r;
    r.kmeans_error = kmeans_sum + kmeans_sum;
    r.entropy_term = entropy_sum * sigma;
    const uint64_t BK = z.B * z.K;
    for (uint64_t x = 0; x < BK; ++x) {
        const float o = O[x], e = E[x];
        // Adding 1 to both sides keeps the ratio finite when a mass is zero. For o = 3 and e = 1
        // the term is 3 * log(5 / 2), about 2.75; for o = 0 it is 0.
        diversity[x] = o * (float)std::log(((double)(o + e) + 1.0) / ((double)e + 1.0));
    }
    // Column-major view: K rows, one column per batch. cluster_penalty[k] becomes the sum over b
    // of diversity[b * K + k] * theta_batch[b], and its old contents are ignored.
    sgemv('N', (int)z.K, (int)z.B, 1.0f, diversity, (int)z.K, theta_batch, 1, 0.0f, cluster_penalty, 1);
    float p = 0.0f;
    for (uint64_t k = 0; k < z.K; ++k) p += cluster_penalty[k];
    r.diversity_penalty = p * sigma;
    r.objective = (r.kmeans_error + r.entropy_term) + r.diversity_penalty;
    return r;
}

// Inverts cluster k's matrix without a general solver. The matrix has d_b = o_b + alpha * E_b on
// the diagonal, the masses o_b along the last row and column, and their sum in the corner, which
// gets no alpha. Its inverse is L^T * diag(1 / d_b, c) * L, where L is the identity with v as its
// last row. For one batch with o = 4 and alpha * E = 1: v = -0.8, acc = 0.8, c = 1.25, and the
// inverse is [[1, -1], [-1, 1.25]].
bool ridge_inverse(uint64_t k, const float* E, const float* O, const uint32_t* N_b, float alpha, const Sizes& z,
                   float* inv_cov_2, float* inv_cov_1, float* inv_cov, uint8_t* included) {
    const uint64_t B = z.B, B1 = z.B + 1;
    std::fill(inv_cov_1, inv_cov_1 + B1 * B1, 0.0f);
    float* v = inv_cov_2 + B * B1;   // row B of the unit factor
    float acc = 0.0f;
    bool any = false;
    for (uint64_t b = 0; b < B; ++b) {
        const float o = O[b * z.K + k];
        // A batch without cells has no mass to regress on.
        included[b] = N_b[b] > 0 && (double)o >= (double)N_b[b] * 1e-5;
        // v is cleared explicitly because inv_cov_2 is reused from cluster to cluster. With the
        // diagonal entry also left at 0, row and column b of the inverse come out zero.
        if (!included[b]) {
            v[b] = 0.0f;
            continue;
        }
        any = true;
        const float d_b = std::fma(alpha, E[b * z.K + k], o);
        const float q = 1.0f / d_b;
        inv_cov_1[b * B1 + b] = q;
        v[b] = -(q * o);
        acc = (float)std::fma((double)o, (double)v[b] + 1.0, (double)acc);
    }
    // The negated test also catches NaN. With alpha = 0 and o = 4, v is -1 and acc is 0, so there
    // is no inverse; inv_cov is then left unwritten and the caller must go by the returned flag.
    if (!any || !(acc > 0.0f)) return false;
    const float c = 1.0f / acc;
    if (!std::isfinite(c)) return false;
    float* last = inv_cov_1 + B * B1;
    last[B] = c;
    for (uint64_t b = 0; b < B; ++b) last[b] = c * v[b];
    const int n = (int)B1;
    // inv_cov_1 now holds diag * L by rows. BLAS reads both row-major inputs as transposed, so
    // 'N', 'T' yields L^T * diag * L; the product is symmetric, so its storage order does not
    // matter.
    sgemm('N', 'T', n, n, n, 1.0f, inv_cov_2, n, inv_cov_1, n, 0.0f, inv_cov, n);
    return true;
}

Ridge::Ridge(const Sizes& sizes) : z(sizes) {
    const uint64_t B1 = z.B + 1;
    inv_cov_2.resize(mul_size(B1, B1, "inv_cov"));
    inv_cov_1.resize(B1 * B1);
    inv_cov.resize(mul_size(z.K, B1 * B1, "inv_cov"));
    RSPC.resize(mul_size(z.d, B1, "R_scaled_PCs"));
    S.resize(mul_size(mul_size(z.K, z.B, "R_scaled_PCs"), z.d, "R_scaled_PCs"));
    // The slack is for apply, which loads whole vectors of 8: with d = 50 it reads 56 floats per
    // row, 6 of them past the end of the last row.
    W.resize(mul_size(mul_size(z.K, B1, "W"), z.d, "W") + 64);
    included.resize(z.K * z.B);
    ok.resize(z.K);
}

void Ridge::prepare(const float* E, const float* O, const uint32_t* N_b, float alpha) {
    const uint64_t B1 = z.B + 1;
    std::fill(inv_cov_2.begin(), inv_cov_2.end(), 0.0f);
    // The identity is set once for all clusters; ridge_inverse changes only the first B entries of
    // the last row.
    for (uint64_t b = 0; b < B1; ++b) inv_cov_2[b * B1 + b] = 1.0f;
    for (uint64_t k = 0; k < z.K; ++k)
        ok[k] = ridge_inverse(k, E, O, N_b, alpha, z, inv_cov_2.data(), inv_cov_1.data(),
                              inv_cov.data() + k * B1 * B1, included.data() + k * z.B);
}

void Ridge::coefficients() {
    const uint64_t B = z.B, B1 = B + 1, d = z.d;
    for (uint64_t k = 0; k < z.K; ++k) {
        float* w = W.data() + k * B1 * d;
        // Zero coefficients make apply leave the cells unchanged by this cluster; its inv_cov slab
        // holds no valid result.
        if (!ok[k]) {
            std::fill(w, w + B1 * d, 0.0f);
            continue;
        }
        const float* s = S.data() + k * B * d;
        const uint8_t* inc = included.data() + k * B;
        for (uint64_t j = 0; j < d; ++j) {
            float total = 0.0f;
            for (uint64_t b = 0; b < B; ++b) {
                const float v = inc[b] ? s[b * d + j] : 0.0f;
                RSPC[j * B1 + b] = v;
                if (inc[b]) total += v;
            }
            // The last column matches the matrix's last row: the sum over the included batches
            // only.
            RSPC[j * B1 + B] = total;
        }
        // Writes w as B + 1 rows of d coefficients, one row per batch and then the shared row B.
        sgemm('T', 'N', (int)d, (int)B1, (int)B1, 1.0f, RSPC.data(), (int)B1, inv_cov.data() + k * B1 * B1, (int)B1,
              0.0f, w, (int)d);
    }
}

namespace {
// Columns [j0, j0 + 8 * NV) of one cell's corrected row: pcs less the
// weighted coefficient rows w + k * step of every cluster k, eight lanes at a
// time over all NV vectors at once (independent chains of fused
// multiply-adds, each in cluster order).
template <int NV>
inline void correct_columns(const float* pcs, const float* r, const float* w, uint64_t step, uint64_t K, float* out,
                            uint64_t width) {
    // The zeroed buffer lets width be any number up to 8 * NV: pcs is not read, nor out written,
    // beyond width.
    float t[8 * NV] = {};
    std::memcpy(t, pcs, width * sizeof(float));
    v8f a[NV];
    for (int v = 0; v < NV; ++v) a[v] = load8(t + 8 * v);
    for (uint64_t k = 0; k < K; ++k) {
        // Negated, so that the multiply-add below subtracts.
        const v8f rk = v8f{} - r[k];
        const float* wk = w + k * step;
        for (int v = 0; v < NV; ++v) a[v] = madd8<true>(rk, load8(wk + 8 * v), a[v]);
    }
    for (int v = 0; v < NV; ++v) store8(t + 8 * v, a[v]);
    std::memcpy(out, t, width * sizeof(float));
}
}  // namespace

// Writes only rows i0 .. i1 - 1 of Z, so disjoint ranges can run at the same time. Labels are
// below B, so the shared row B of each cluster is never subtracted.
void Ridge::apply(const float* pcs, const float* R, const uint32_t* lab, float* Z, uint64_t i0, uint64_t i1) const {
    const uint64_t K = z.K, B1 = z.B + 1, d = z.d, step = B1 * d;
    for (uint64_t i = i0; i < i1; ++i) {
        const float* r = R + i * K;
        const float* w = W.data() + lab[i] * d;   // row b of cluster 0
        // Sixty-four columns at a time; W has room for the lanes past its
        // end, whose results are dropped.
        for (uint64_t j0 = 0; j0 < d; j0 += 64) {
            // For d = 100 the passes are 64 and 36 columns wide, taking 8 and 5 vectors; width is
            // at least 1, so the default case means 8.
            const uint64_t width = std::min<uint64_t>(64, d - j0);
            const float* p = pcs + i * d + j0;
            float* out = Z + i * d + j0;
            switch ((width + 7) / 8) {
                case 1: correct_columns<1>(p, r, w + j0, step, K, out, width); break;
                case 2: correct_columns<2>(p, r, w + j0, step, K, out, width); break;
                case 3: correct_columns<3>(p, r, w + j0, step, K, out, width); break;
                case 4: correct_columns<4>(p, r, w + j0, step, K, out, width); break;
                case 5: correct_columns<5>(p, r, w + j0, step, K, out, width); break;
                case 6: correct_columns<6>(p, r, w + j0, step, K, out, width); break;
                case 7: correct_columns<7>(p, r, w + j0, step, K, out, width); break;
                default: correct_columns<8>(p, r, w + j0, step, K, out, width); break;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Progress lines.

void Printer::line(const std::string& s) const {
    PyObject* builtins = PyImport_ImportModule("builtins");
    if (!builtins) throw PyAlready{};
    PyObject* print = PyObject_GetAttrString(builtins, "print");
    Py_DECREF(builtins);
    if (!print) throw PyAlready{};
    PyObject* text = PyUnicode_FromStringAndSize(s.data(), (Py_ssize_t)s.size());
    // A failed text skips the call but still reaches the releases below before the throw.
    PyObject* r = text ? PyObject_CallOneArg(print, text) : nullptr;
    Py_XDECREF(text);
    Py_DECREF(print);
    if (!r) throw PyAlready{};
    Py_DECREF(r);
}

// Two decimals with a point in every locale; the buffer belongs to Python's allocator and must go
// back through PyMem_Free.
std::string Printer::number(float v) {
    char* p = PyOS_double_to_string((double)v, 'f', 2, 0, nullptr);
    if (!p) throw PyAlready{};
    std::string s(p);
    PyMem_Free(p);
    return s;
}

std::string Printer::metrics(const Objective& o) {
    return "objective = " + number(o.objective) + " (k-means error = " + number(o.kmeans_error) +
           ", entropy term = " + number(o.entropy_term) + ", diversity penalty = " + number(o.diversity_penalty) +
           ")";
}

void Printer::initialized(const Objective& o) const {
    if (verbose) line("Initialization is complete: objective = " + number(o.objective));
}

void Printer::clustering(uint64_t it, const Objective& o) const {
    if (verbose) line("Clustering iteration " + commas(it) + ": " + metrics(o));
}

void Printer::progress(uint64_t it, const Objective& o) const {
    if (!verbose) return;
    // At this maximum the total is left out and the plural follows it; otherwise it follows the
    // maximum, as in "Completed 1 of 10 iterations".
    if (max_iterations == 2147483647u)
        line("Completed " + commas(it) + " iteration" + (it == 1 ? "" : "s") + ": " + metrics(o));
    else
        line("Completed " + commas(it) + " of " + commas(max_iterations) + " iteration" +
             (max_iterations == 1 ? "" : "s") + ": " + metrics(o));
}

void Printer::converged(uint64_t it) const {
    if (verbose) line("Reached convergence after " + commas(it) + " iteration" + (it == 1 ? "" : "s"));
}

void Printer::failed() const {
    if (verbose)
        line("Failed to converge after " + commas(max_iterations) + " iteration" + (max_iterations == 1 ? "" : "s"));
}

}  // namespace tovan::harmonize::detail
