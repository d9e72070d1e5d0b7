// Instances of csr_sample_values_sorted with long long indices.
#include "sample_impl.hpp"

namespace tovan::rowkit {
TOVAN_SAMPLE_I(csr_sample_values_sorted, long long)
}  // namespace tovan::rowkit
