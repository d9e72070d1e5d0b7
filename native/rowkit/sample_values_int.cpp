// Instances of csr_sample_values with int indices.
#include "sample_impl.hpp"

namespace tovan::rowkit {
TOVAN_SAMPLE_I(csr_sample_values, int)
}  // namespace tovan::rowkit
