// One Leiden clustering of a weighted CSR graph at one resolution: local
// moving with a queue, refinement, aggregation into a smaller graph, level
// after level until a first move pass moves nothing; then every cell's
// community is read back and turned into a contiguous label, cells of
// too-small communities taking the label of a nearest neighbour.
//
// The clustering runs on one thread and owns all of its working state.  The
// caller supplies the check point (signals or the interrupt channel) and,
// optionally, the progress lines through a Hooks object.
#pragma once

#include "frame/corekit_api.hpp"
#include "frame/frame.hpp"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace tovan::leiden_impl {

// What the caller of a clustering plugs in.  Both are called rarely (every
// 131072 nodes, once per phase), so a virtual call costs nothing.
struct Hooks {
    // Throws to end the clustering (interrupt, or an exception from a handler).
    virtual void check() = 0;
    // Progress lines; only called when `verbose`.
    bool verbose = false;
    virtual void move_line(uint32_t, uint32_t) {}
    virtual void refine_line(uint32_t) {}
    virtual void aggregate_line(uint32_t) {}
    virtual ~Hooks() = default;
};

// The two neighbour faults found while relabelling (set only, never cleared).
struct Flags {
    std::atomic<uint32_t> too_large{0};
    std::atomic<uint32_t> self_neighbors{0};
};

// The caller's nearest-neighbour matrix (rows of k cells); `none` when the
// caller passed None.
struct Neighbors {
    const uint32_t* ptr;
    uint64_t k;
    bool none;
};

constexpr uint32_t kCheckMask = 131071;   // a check point every 131072 nodes

template <class T>
static std::unique_ptr<T[]> raw(uint64_t n) {
    return std::unique_ptr<T[]>(new T[n ? n : 1]);
}
template <class T>
static std::unique_ptr<T[]> zeroed(uint64_t n) {
    return std::unique_ptr<T[]>(new T[n ? n : 1]());
}

// The failure messages; `suffix` is appended to both ValueErrors (the
// multi-resolution form names the resolution there).
inline std::string no_move_message(float resolution) {
    std::string m = "every cell ended up in a cluster by itself";
    if (resolution > 1.0f) m += "; consider decreasing resolution";
    return m;
}
inline std::string no_label_message(uint64_t cell, uint64_t k, uint32_t min_cluster_size, float resolution) {
    std::string m = "cell " + std::to_string(cell) + " and all of its " + commas(k) +
                    " nearest neighbors are in clusters smaller than min_cluster_size (" + commas(min_cluster_size) +
                    "), so it cannot be assigned a cluster label; consider decreasing min_cluster_size";
    if (resolution > 1.0f) m += " and/or resolution";
    return m;
}

template <class I>
class Clustering {
public:
    Clustering(const float* data, const I* indices, const I* indptr, uint32_t num_cells, uint32_t* out,
               Hooks& hooks)
        : data0_(data), indices0_(indices), indptr0_(indptr), N_(num_cells), out_(out), hooks_(hooks) {}

    // Run the clustering and the relabelling; returns the number of labels.
    // ValueErrors carry `suffix` at the end of their message.
    uint32_t run(float resolution, uint64_t seed, uint32_t min_cluster_size, const Neighbors& nb, Flags& flags,
                 const std::string& suffix) {
        state_ = corekit::srand(seed);
        allocate();
        initialise(resolution);
        const uint32_t levels = level_loop();
        if (levels == 0) throw Error(PyExc_ValueError, no_move_message(resolution) + suffix);
        read_back();
        return relabel(nb, min_cluster_size, resolution, flags, suffix);
    }

private:
    // A level's graph.
    struct Level {
        const float* data;
        const I* indices;
        const I* indptr;
        uint32_t num_nodes;
    };

    // Caller's graph and output row.
    const float* data0_;
    const I* indices0_;
    const I* indptr0_;
    uint32_t N_;
    uint32_t* out_;
    Hooks& hooks_;

    // Working state, allocated once at the sizes of level 0.
    std::unique_ptr<uint32_t[]> communities_, node_order_, queue_, refined_buffer_, community_node_indptr_;
    std::unique_ptr<double[]> weighted_degrees_, community_weights_, scratch_, refined_weights_;
    std::unique_ptr<uint64_t[]> bitset_;
    uint32_t queue_mask_ = 0;
    double total_weighted_degree_ = 0.0;
    double scaled_resolution_ = 0.0;
    uint64_t state_ = 0;
    uint32_t* refined_ = nullptr;   // output row at level 0, then the buffer

    // The two graph sets of the aggregations (even and odd levels).
    std::unique_ptr<I[]> indptr_set_[2], indices_set_[2];
    std::unique_ptr<float[]> data_set_[2];

    bool bit(uint32_t v) const { return (bitset_[v >> 6] >> (v & 63)) & 1u; }
    void set_bit(uint32_t v) { bitset_[v >> 6] |= (uint64_t)1 << (v & 63); }
    void clear_bit(uint32_t v) { bitset_[v >> 6] &= ~((uint64_t)1 << (v & 63)); }

    void allocate() {
        const uint64_t N = N_;
        uint32_t m = N_;
        m |= m >> 1;
        m |= m >> 2;
        m |= m >> 4;
        m |= m >> 8;
        m |= m >> 16;
        queue_mask_ = m;
        communities_ = raw<uint32_t>(N);
        weighted_degrees_ = raw<double>(N);
        community_weights_ = raw<double>(N);
        node_order_ = raw<uint32_t>(N);
        queue_ = raw<uint32_t>((uint64_t)m + 1);
        bitset_ = zeroed<uint64_t>((N + 63) / 64);
        scratch_ = zeroed<double>(N);
        refined_weights_ = raw<double>(N);
    }

    void initialise(float resolution) {
        double total = 0.0;
        for (uint32_t i = 0; i < N_; ++i) {
            double k = 0.0;
            for (I e = indptr0_[i], end = indptr0_[i + 1]; e < end; ++e) k += (double)data0_[e];
            weighted_degrees_[i] = k;
            community_weights_[i] = k;
            communities_[i] = i;
            total += k;
        }
        total_weighted_degree_ = total;
        scaled_resolution_ = (double)resolution / total;
    }

    // Row of node v at this level; from level 1 on a leading self-loop is dropped.
    static void row(const Level& g, uint32_t v, bool later, uint64_t& b, uint64_t& e) {
        b = (uint64_t)g.indptr[v];
        e = (uint64_t)g.indptr[v + 1];
        if (later && b < e && (uint32_t)g.indices[b] == v) ++b;
    }

    void shuffle(uint32_t n) {
        uint32_t* order = node_order_.get();
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t j = corekit::randint(i + 1, &state_);
            order[i] = order[j];
            order[j] = i;
        }
    }

    // Evaluate node v; returns the community to move to, or v's own community.
    uint32_t evaluate(const Level& g, uint32_t v, bool later) {
        const uint32_t* comm = communities_.get();
        const double* cw = community_weights_.get();
        double* scratch = scratch_.get();
        uint64_t b, e;
        row(g, v, later, b, e);
        const double k = weighted_degrees_[v];
        const uint32_t c = comm[v];
        const double K = cw[c];
        bool odd = false;   // a weight that is not positive (outside the contract)
        for (uint64_t p = b; p < e; ++p) {
            if (p + 16 < e) __builtin_prefetch(&comm[(uint32_t)g.indices[p + 16]]);
            const float w = g.data[p];
            odd |= !(w > 0.0f);
            scratch[comm[(uint32_t)g.indices[p]]] += (double)w;
        }
        const double w_own = scratch[c];
        scratch[c] = 0.0;
        const double kg = k * scaled_resolution_;
        double best = std::fma(k - K, kg, w_own);
        uint32_t chosen = c;
        for (uint64_t p = b; p < e; ++p) {
            const uint32_t d = comm[(uint32_t)g.indices[p]];
            const double w = scratch[d];
            if (w > 0.0) {
                scratch[d] = 0.0;
                const double delta = std::fma(-kg, cw[d], w);
                if (delta > best) {
                    best = delta;
                    chosen = d;
                }
            }
        }
        if (odd)
            for (uint64_t p = b; p < e; ++p) scratch[comm[(uint32_t)g.indices[p]]] = 0.0;
        return chosen;
    }

    void move(const Level& g, uint32_t v, uint32_t to, bool later, uint32_t& tail) {
        uint32_t* comm = communities_.get();
        const uint32_t from = comm[v];
        const double k = weighted_degrees_[v];
        comm[v] = to;
        community_weights_[to] += k;
        community_weights_[from] -= k;
        uint64_t b, e;
        row(g, v, later, b, e);
        for (uint64_t p = b; p < e; ++p) {
            const uint32_t u = (uint32_t)g.indices[p];
            if (comm[u] != to && !bit(u)) {
                set_bit(u);
                queue_[tail & queue_mask_] = u;
                ++tail;
            }
        }
    }

    // Node order and move phase; true when the first pass moved a node.
    bool move_phase(const Level& g, bool later) {
        const uint32_t n = g.num_nodes;
        shuffle(n);
        const uint32_t* order = node_order_.get();
        uint32_t head = 0, tail = 0;
        bool any_moved = false;
        for (uint32_t p = 0; p < n; ++p) {
            if (p + 24 < n) __builtin_prefetch(&g.indptr[order[p + 24]]);
            if (p + 16 < n) {
                const uint32_t a = order[p + 16];
                __builtin_prefetch(&communities_[a]);
                __builtin_prefetch(&g.indices[g.indptr[a]]);
                __builtin_prefetch(&g.data[g.indptr[a]]);
            }
            if (p + 8 < n) {
                const uint32_t a = order[p + 8];
                __builtin_prefetch(&weighted_degrees_[a]);
                __builtin_prefetch(&community_weights_[communities_[a]]);
            }
            const uint32_t v = order[p];
            const uint32_t to = evaluate(g, v, later);
            if (to != communities_[v]) {
                move(g, v, to, later, tail);
                any_moved = true;
            }
            if ((p & kCheckMask) == kCheckMask) hooks_.check();
        }
        if (!any_moved) return false;
        while (head != tail) {
            const uint32_t v = queue_[head & queue_mask_];
            ++head;
            clear_bit(v);
            const uint32_t to = evaluate(g, v, later);
            if (to != communities_[v]) move(g, v, to, later, tail);
            if ((head & kCheckMask) == kCheckMask) hooks_.check();
        }
        return true;
    }

    // Refinement and numbering; returns the number of refined communities.
    // original_to_contiguous lives in the queue, contiguous_to_original in
    // the node order.  A refined community that has been joined is marked in
    // the bitset, so that its founding node never leaves it.
    uint32_t refine(const Level& g, bool later) {
        const uint32_t n = g.num_nodes;
        const uint32_t* comm = communities_.get();
        const double* wd = weighted_degrees_.get();
        double* rw = refined_weights_.get();
        double* scratch = scratch_.get();
        uint32_t* refined = refined_;
        uint32_t* o2c = queue_.get();
        uint32_t* c2o = node_order_.get();
        for (uint32_t v = 0; v < n; ++v) {
            refined[v] = v;
            rw[v] = wd[v];
        }
        uint32_t count = 0;
        auto number = [&](uint32_t r) {
            o2c[r] = count;
            c2o[count] = r;
            ++count;
        };
        for (uint32_t v = 0; v < n; ++v) {
            if (bit(v)) {   // joined by an earlier node
                number(v);
                continue;
            }
            uint64_t b, e;
            row(g, v, later, b, e);
            bool odd = false;
            for (uint64_t p = b; p < e; ++p) {
                if (p + 16 < e) __builtin_prefetch(&refined[(uint32_t)g.indices[p + 16]]);
                const float w = g.data[p];
                odd |= !(w > 0.0f);
                scratch[refined[(uint32_t)g.indices[p]]] += (double)w;
            }
            const double k = wd[v];
            const double kg = k * scaled_resolution_;
            const uint32_t own = comm[v];
            double best = 0.0;
            uint32_t chosen = v;
            for (uint64_t p = b; p < e; ++p) {
                const uint32_t u = (uint32_t)g.indices[p];
                const uint32_t r = refined[u];
                const double w = scratch[r];
                if (w > 0.0) {
                    scratch[r] = 0.0;
                    // r == v only through an entry of v to itself, which is
                    // never a partner.
                    if (comm[u] == own && r != v) {
                        const double val = std::fma(-kg, rw[r], w);
                        if (val > best) {
                            best = val;
                            chosen = r;
                        }
                    }
                }
            }
            if (odd)
                for (uint64_t p = b; p < e; ++p) scratch[refined[(uint32_t)g.indices[p]]] = 0.0;
            if (chosen != v) {
                refined[v] = chosen;
                rw[chosen] += k;
                set_bit(chosen);
            } else {
                number(v);
            }
            if ((v & kCheckMask) == kCheckMask) hooks_.check();
        }
        std::memset(bitset_.get(), 0, ((uint64_t)n + 63) / 64 * sizeof(uint64_t));
        return count;
    }

    // Compaction steps: contiguous refined numbers and their counts, the
    // communities and weighted degrees of the next level's nodes.
    void compact(uint32_t n, uint32_t count, bool first_level) {
        if (first_level) community_node_indptr_ = raw<uint32_t>((uint64_t)count + 1);
        uint32_t* cni = community_node_indptr_.get();
        uint32_t* refined = refined_;
        const uint32_t* o2c = queue_.get();
        const uint32_t* c2o = node_order_.get();
        std::memset(cni, 0, (size_t)count * sizeof(uint32_t));
        for (uint32_t v = 0; v < n; ++v) {
            const uint32_t c = o2c[refined[v]];
            refined[v] = c;
            ++cni[c];
        }
        uint32_t* comm = communities_.get();
        double* wd = weighted_degrees_.get();
        const double* rw = refined_weights_.get();
        for (uint32_t c = 0; c < count; ++c) {
            if (c + 8 < count) {
                __builtin_prefetch(&comm[c2o[c + 8]]);
                __builtin_prefetch(&rw[c2o[c + 8]]);
            }
            const uint32_t r = c2o[c];
            comm[c] = comm[r];
            wd[c] = rw[r];
        }
    }

    // Member lists of the aggregates (in the node order buffer).
    void group(uint32_t n, uint32_t count) {
        uint32_t* cni = community_node_indptr_.get();
        uint32_t running = 0;
        for (uint32_t c = 0; c < count; ++c) {
            running += cni[c];
            cni[c] = running;
        }
        cni[count] = n;
        uint32_t* nodes = node_order_.get();
        const uint32_t* refined = refined_;
        for (uint32_t v = n; v-- > 0;) nodes[--cni[refined[v]]] = v;
    }

    // Aggregate the level's graph into the set of this level's parity.
    Level aggregate(const Level& g, uint32_t count, uint32_t level) {
        const int set = (int)(level & 1);
        const bool later = level > 0;
        if (level < 2) {
            const uint64_t entries = (uint64_t)g.indptr[g.num_nodes];
            const uint64_t square = (uint64_t)count * (uint64_t)count;
            const uint64_t cap = entries < square ? entries : square;
            indptr_set_[set] = raw<I>((uint64_t)count + 1);
            indices_set_[set] = raw<I>(cap);
            data_set_[set] = raw<float>(cap);
        }
        I* nip = indptr_set_[set].get();
        I* nix = indices_set_[set].get();
        float* nd = data_set_[set].get();
        const uint32_t* cni = community_node_indptr_.get();
        const uint32_t* nodes = node_order_.get();
        const uint32_t* refined = refined_;
        uint32_t* touched = queue_.get();
        double* scratch = scratch_.get();
        const uint32_t n = g.num_nodes;
        uint64_t written = 0;
        nip[0] = 0;
        for (uint32_t c = 0; c < count; ++c) {
            uint32_t num_touched = 0;
            for (uint32_t m = cni[c], mend = cni[c + 1]; m < mend; ++m) {
                if (m + 8 < n) __builtin_prefetch(&g.indptr[nodes[m + 8]]);
                if (m + 4 < n) {
                    const uint64_t a = (uint64_t)g.indptr[nodes[m + 4]];
                    __builtin_prefetch(&g.indices[a]);
                    __builtin_prefetch(&g.data[a]);
                }
                const uint32_t v = nodes[m];
                uint64_t b = (uint64_t)g.indptr[v];
                const uint64_t e = (uint64_t)g.indptr[v + 1];
                if (later && b < e && (uint32_t)g.indices[b] == v) {
                    if (!bit(c)) {
                        set_bit(c);
                        touched[num_touched++] = c;
                    }
                    scratch[c] = std::fma(2.0, (double)g.data[b], scratch[c]);
                    ++b;
                }
                for (uint64_t p = b; p < e; ++p) {
                    if (p + 16 < e) __builtin_prefetch(&refined[(uint32_t)g.indices[p + 16]]);
                    const uint32_t t = refined[(uint32_t)g.indices[p]];
                    if (!bit(t)) {
                        set_bit(t);
                        touched[num_touched++] = t;
                    }
                    scratch[t] += (double)g.data[p];
                }
            }
            const double self = 0.5 * scratch[c];
            scratch[c] = 0.0;
            if (self != 0.0) {
                nix[written] = (I)c;
                nd[written] = (float)self;
                ++written;
            }
            for (uint32_t i = 0; i < num_touched; ++i) {
                const uint32_t t = touched[i];
                clear_bit(t);
                if (t == c) continue;
                nix[written] = (I)t;
                nd[written] = (float)scratch[t];
                scratch[t] = 0.0;
                ++written;
            }
            nip[c + 1] = (I)written;
        }
        return Level{nd, nix, nip, count};
    }

    // Levels until a first move pass moves nothing; returns the number of
    // levels with a move.  The output row then holds each cell's node.
    uint32_t level_loop() {
        Level g{data0_, indices0_, indptr0_, N_};
        refined_ = out_;
        uint32_t level = 0;
        for (;;) {
            const bool later = level > 0;
            if (hooks_.verbose) hooks_.move_line(level, g.num_nodes);
            if (!move_phase(g, later)) break;
            if (hooks_.verbose) hooks_.refine_line(level);
            const uint32_t count = refine(g, later);
            compact(g.num_nodes, count, level == 0);
            if (hooks_.verbose) hooks_.aggregate_line(level);
            if (later) {
                const uint32_t* refined = refined_;
                for (uint32_t x = 0; x < N_; ++x) out_[x] = refined[out_[x]];
            }
            group(g.num_nodes, count);
            g = aggregate(g, count, level);
            if (level == 0) {
                refined_buffer_ = raw<uint32_t>(N_);
                refined_ = refined_buffer_.get();
            }
            ++level;
        }
        return level;
    }

    void read_back() {
        const uint32_t* comm = communities_.get();
        for (uint32_t x = 0; x < N_; ++x) out_[x] = comm[out_[x]];
    }

    uint32_t relabel(const Neighbors& nb, uint32_t min_size, float resolution, Flags& flags,
                     const std::string& suffix) {
        uint32_t* sizes = node_order_.get();
        uint32_t* o2c = queue_.get();
        std::memset(sizes, 0, (size_t)N_ * sizeof(uint32_t));
        for (uint32_t x = 0; x < N_; ++x) ++sizes[out_[x]];
        uint32_t labels = 0;
        for (uint32_t c = 0; c < N_; ++c)
            if (sizes[c] >= min_size) o2c[c] = labels++;
        for (uint32_t x = 0; x < N_; ++x) {
            const uint32_t c = out_[x];
            if (sizes[c] >= min_size) {
                out_[x] = o2c[c];
                continue;
            }
            if (nb.none) throw Error(PyExc_TypeError, "'NoneType' is not iterable");
            if (nb.k < 1) throw Error(PyExc_ValueError, no_label_message(x, nb.k, min_size, resolution) + suffix);
            const uint32_t* r = nb.ptr + (uint64_t)x * nb.k;
            bool found = false;
            for (uint64_t j = 0; j < nb.k; ++j) {
                const uint32_t u = r[j];
                if (u >= N_) {
                    flags.too_large.fetch_or(1);
                    return labels;
                }
                if (u == x) {
                    flags.self_neighbors.fetch_or(1);
                    return labels;
                }
                if (u < x) {
                    out_[x] = out_[u];
                    found = true;
                    break;
                }
                const uint32_t d = out_[u];
                if (sizes[d] >= min_size) {
                    out_[x] = o2c[d];
                    found = true;
                    break;
                }
            }
            if (!found) throw Error(PyExc_ValueError, no_label_message(x, nb.k, min_size, resolution) + suffix);
        }
        return labels;
    }
};

}  // namespace tovan::leiden_impl
