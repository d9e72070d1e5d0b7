// Scalar arguments: each converted into its slot of the call by the frame's
// rules (frame/scalars.hpp).
#include "call.hpp"
#include "frame/scalars.hpp"

namespace tovan {

bool convert_scalar(PyObject* o, Elem e, ArgValue* s) {
    switch (e) {
        case Elem::U32: {
            uint32_t v;
            if (!to_u32(o, &v)) return false;
            s->u = v;
            return true;
        }
        case Elem::U64: {
            uint64_t v;
            if (!to_u64(o, &v)) return false;
            s->u = v;
            return true;
        }
        case Elem::I32: {
            int32_t v;
            if (!to_i32(o, &v)) return false;
            s->i = v;
            return true;
        }
        case Elem::I64: {
            int64_t v;
            if (!to_i64(o, &v)) return false;
            s->i = v;
            return true;
        }
        case Elem::F64: return to_double(o, &s->d);
        case Elem::F32: {
            double d;
            if (!to_double(o, &d)) return false;
            s->f = (float)d;
            return true;
        }
        case Elem::Bool: return to_bool(o, &s->b);
        default:
            PyErr_SetString(PyExc_SystemError, "unsupported scalar parameter type");
            return false;
    }
}

}  // namespace tovan
