// Scalar conversion for kernels that take a Python object (Obj, List) and
// convert its items themselves, by the same rules as the frame's arguments.
#pragma once

#include "frame/arrays.hpp"

#include <cstdint>

namespace tovan {

// An unsigned 32-bit count: OverflowError "can't convert negative value to
// unsigned int" or "value too large to convert to unsigned int" when it does
// not fit.  False with the exception set.
bool to_u32(PyObject* o, uint32_t* out);

}  // namespace tovan
