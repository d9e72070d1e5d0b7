// Registrar of csr_sample_values_sorted.  Its entry points are instantiated here from the
// declarations alone; the kernel's instances are compiled in their own files
// (sample_*.cpp), so that they compile in parallel.
#include "registrars.hpp"
#include "sample.hpp"

namespace tovan::rowkit {

void define_csr_sample_values_sorted(Module& m) {
    m.generic<IndexT, ValueT, SelectorT, SelectorT>("csr_sample_values_sorted",
                                                    "n_row Ap Aj Ax n_samples Bi Bj Bx num_threads",
                                                    TOVAN_KERNEL(csr_sample_values_sorted));
}

}  // namespace tovan::rowkit
