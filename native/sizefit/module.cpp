// sizefit: trimmed-mean-of-M-values scaling factors of samples.
#include "frame/bind/module.hpp"
#include "tmm.hpp"

using namespace tovan;
using namespace tovan::sizefit;

using LibrarySizeT = TypeList<long long, unsigned long long, float, double>;

static void define(Module& m) {
    m.generic<ValueT, LibrarySizeT>(
        "calc_sizefit", "X logratio_trim sum_trim A_cutoff ref_sample sizefit library_size num_threads",
        TOVAN_KERNEL(calc_sizefit));
}

// NumPy's array type is taken at the first dispatch; instances answer
// __signatures__ with None.
constexpr bool NUMPY_ON_FIRST_DISPATCH = true;
constexpr bool INSTANCE_SIGNATURES_NONE = true;
TOVAN_MODULE(sizefit, define, nullptr, NUMPY_ON_FIRST_DISPATCH, INSTANCE_SIGNATURES_NONE)
