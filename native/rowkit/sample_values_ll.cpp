// Instances of csr_sample_values with long long indices.
#include "sample_impl.hpp"

namespace tovan::rowkit {
TOVAN_SAMPLE_I(csr_sample_values, long long)
}  // namespace tovan::rowkit
