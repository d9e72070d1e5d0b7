// Scalar arguments: each converted into its slot of the call by the frame's
// rules (frame/scalars.hpp).
#include "call.hpp"
#include "frame/scalars.hpp"

namespace tovan {

// Convert with `to` into a T, then store it in the slot's field.
template <class T, class Field>
static bool convert_into(PyObject* o, bool (*to)(PyObject*, T*), Field& field) {
    T v;
    if (!to(o, &v)) return false;
    field = (Field)v;
    return true;
}

bool convert_scalar(PyObject* o, Elem e, ArgValue* s) {
    switch (e) {
        case Elem::U32: return convert_into(o, to_u32, s->u);
        case Elem::U64: return convert_into(o, to_u64, s->u);
        case Elem::I32: return convert_into(o, to_i32, s->i);
        case Elem::I64: return convert_into(o, to_i64, s->i);
        case Elem::F64: return to_double(o, &s->d);
        case Elem::F32: return convert_into(o, to_double, s->f);
        case Elem::Bool: return to_bool(o, &s->b);
        default:
            PyErr_SetString(PyExc_SystemError, "unsupported scalar parameter type");
            return false;
    }
}

}  // namespace tovan
