// Instances of csr_sample_values_canonical (words of 32 and 64 bits).
#include "sample_impl.hpp"

namespace tovan::rowkit {
TOVAN_SAMPLE_IV(csr_sample_values_canonical, int, unsigned)
TOVAN_SAMPLE_IV(csr_sample_values_canonical, int, unsigned long long)
TOVAN_SAMPLE_IV(csr_sample_values_canonical, long long, unsigned)
TOVAN_SAMPLE_IV(csr_sample_values_canonical, long long, unsigned long long)
}  // namespace tovan::rowkit
