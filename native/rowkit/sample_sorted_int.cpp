// Instances of csr_sample_values_sorted with int indices.
#include "sample_impl.hpp"

namespace tovan::rowkit {
TOVAN_SAMPLE_I(csr_sample_values_sorted, int)
}  // namespace tovan::rowkit
