// harmonize: the chunked multithreaded form of Harmony.  Every step is cut
// into chunks of `chunk_size` cells; each chunk writes partial results of its
// own, which are merged in chunk order, so for a fixed chunk_size the results
// do not depend on the number of threads.  One crew of threads serves the
// whole run: every step is handed out as pieces taken as threads come free,
// and the serial merges run on the calling thread between steps.
//
// This file is the outline of a work.  The rest, in reading order: plan.hpp
// (how the work is cut, every default), workspace.hpp (what the steps share),
// clustering.hpp (initial assignment, centroids, objective), blocks.hpp (the
// block update and its protocol), correction.hpp.
#include "blocks.hpp"
#include "clustering.hpp"
#include "correction.hpp"

#include "frame/corekit_api.hpp"

namespace tovan::harmonize {

using namespace detail;
using namespace chunked;

void harmony(Arr2<const float> PCs, Arr2<float> Z, Arr2<float> Y, Arr2<float> R, Arr<const uint32_t> batch_labels,
             uint32_t num_batches, uint32_t max_iterations, uint32_t max_clustering_iterations,
             float block_proportion, float tolerance, bool early_stopping, float clustering_tolerance, float theta,
             float tau, float alpha, float sigma, uint32_t chunk_size, uint64_t seed, bool verbose,
             uint32_t num_threads) {
    const Sizes z = check_arguments("harmony", PCs, Z, Y, R, batch_labels, num_batches, max_clustering_iterations,
                                    block_proportion, chunk_size);
    require(num_threads > 0, "harmony() needs at least one thread, but num_threads is 0");
    uint64_t state = corekit::srand(seed);
    const Plan plan(z, num_threads, max_iterations, max_clustering_iterations);
    Workspace work(z, plan, PCs, Z, Y, R, batch_labels, sigma, alpha);
    Clustering clustering(work);
    Blocks blocks(work);
    Correction correction(work);
    const Printer out{verbose, max_iterations};
    batch_weights(batch_labels, work.N_b, work.Pr_b, work.theta_batch, z, theta, tau, (uint32_t)plan.threads);

    // The whole run goes without the interpreter lock, and takes it back only
    // to shuffle, print and check for signals.
    Unlocked nogil;
    const Workload workload(plan.call.units, plan.call.grain);
    crew(plan.threads, [&](Crew& team) {
        work.crew = &team;
        Objective obj = clustering.initialize_assignment();
        float prev_objective = obj.objective;
        work.normalize(work.Y, z.K);
        {
            Relocked held(nogil);
            shuffle(work.cell_order, z.N, &state);
            out.initialized(obj);
            check_signals();
        }
        work.order_batches();
        work.order_rows();

        for (uint64_t iteration = 1; iteration <= max_iterations; ++iteration) {
            Window window;
            for (uint64_t ci = 1; ci <= max_clustering_iterations; ++ci) {
                clustering.update_centroids();
                blocks.update();
                // The objective serves the convergence window, or else only
                // the progress line after the last clustering iteration.
                const bool measured = early_stopping || ci == max_clustering_iterations;
                if (measured) obj = clustering.objective();
                {
                    Relocked held(nogil);
                    check_signals();
                    if (measured && early_stopping) out.clustering(ci, obj);
                }
                if (!measured) continue;
                if (!early_stopping || window.push(ci, obj.objective, clustering_tolerance)) break;
            }
            correction.apply();
            {
                Relocked held(nogil);
                out.progress(iteration, obj);
                if (prev_objective - obj.objective < tolerance * std::fabs(prev_objective)) {
                    out.converged(iteration);
                    return;
                }
                check_signals();
            }
            work.normalize(work.Z, z.N);
            work.order_rows();
            prev_objective = obj.objective;
        }
        Relocked held(nogil);
        out.failed();
    });
}

}  // namespace tovan::harmonize
