// Entry point of csr_sample_values_canonical.  Only the declarations are visible here: the
// instances are compiled in their own files (sample_*.cpp).
#include "descriptors.hpp"
#include "sample.hpp"

ROWKIT_DEFINE(csr_sample_values_canonical, csr_sample_values_canonical)
