// Array arguments: a buffer's format string matched against the element type
// a kernel asks for, and the checks (dimensions, item size, contiguity) made
// before a kernel sees the array.
#include "call.hpp"

#include <string>

namespace tovan {

// Turns a Python object that exposes the buffer protocol into the pointer, shape and owner that a
// kernel's array parameter is built from. acquire_buffer takes the view, then checks dimensions,
// format, item size and memory layout in that order, so the first failing check decides the
// message. check_format reads the format string, looks its type character up with describe, and
// compares group and size with those of the element type. A view that passes stays held for the
// caller to release; one that fails is released before the return.
const char* elem_name(Elem e) {
    switch (e) {
        case Elem::I32: return "int";
        case Elem::U32: return "unsigned int";
        case Elem::I64: return "long long";
        case Elem::U64: return "unsigned long long";
        case Elem::F32: return "float";
        case Elem::F64: return "double";
        case Elem::Char: return "char";
        case Elem::Bool: return "bint";
        default: return "object";
    }
}

// Bool and None get 0, a size no format character outside Group::Other has, so check_format
// refuses every array for them.
size_t elem_size(Elem e) {
    switch (e) {
        case Elem::I32: case Elem::U32: case Elem::F32: return 4;
        case Elem::I64: case Elem::U64: case Elem::F64: return 8;
        case Elem::Char: return 1;
        default: return 0;
    }
}


// Types match by group and size, not by letter: native 'l' and 'q' both fit a long long, while
// 'Q', of the same size, does not.
enum class Group { Signed, Unsigned, Real, Char, Other };

struct FmtChar {
    bool known;
    Group group;
    size_t size;
    const char* desc;
};

static FmtChar describe(char c, bool standard, bool complex) {
    switch (c) {
        case '?': return {true, Group::Unsigned, 1, "'bool'"};
        case 'b': return {true, Group::Signed, 1, "'signed char'"};
        case 'B': return {true, Group::Unsigned, 1, "'unsigned char'"};
        case 'c': return {true, Group::Char, 1, "'char'"};
        case 'h': return {true, Group::Signed, 2, "'short'"};
        case 'H': return {true, Group::Unsigned, 2, "'unsigned short'"};
        case 'i': return {true, Group::Signed, 4, "'int'"};
        case 'I': return {true, Group::Unsigned, 4, "'unsigned int'"};
        // The prefix decides the size of a long: "l" is 8 bytes and matches long long, "<l" is 4
        // bytes and matches int.
        case 'l': return {true, Group::Signed, standard ? 4u : 8u, "'long'"};
        case 'L': return {true, Group::Unsigned, standard ? 4u : 8u, "'unsigned long'"};
        case 'q': return {true, Group::Signed, 8, "'long long'"};
        case 'Q': return {true, Group::Unsigned, 8, "'unsigned long long'"};
        case 'f': return {true, Group::Real, complex ? 8u : 4u, complex ? "'complex float'" : "'float'"};
        case 'd': return {true, Group::Real, complex ? 16u : 8u, complex ? "'complex double'" : "'double'"};
        case 'g': return {true, Group::Real, complex ? 32u : 16u, complex ? "'complex long double'" : "'long double'"};
        case 's': case 'p': return {true, Group::Signed, 1, "a string"};
        case 'O': return {true, Group::Other, sizeof(void*), "Python object"};
        case 'P': return {true, Group::Other, sizeof(void*), "a pointer"};
        case 'T': return {true, Group::Other, 0, "a struct"};
        default: return {false, Group::Other, 0, "unparsable format string"};
    }
}

static Group elem_group(Elem e) {
    switch (e) {
        case Elem::I32: case Elem::I64: return Group::Signed;
        case Elem::U32: case Elem::U64: return Group::Unsigned;
        case Elem::F32: case Elem::F64: return Group::Real;
        case Elem::Char: return Group::Char;
        default: return Group::Other;
    }
}

static std::string type_text(Elem e, bool writable) {
    return std::string(writable ? "" : "const ") + elem_name(e);
}

// Check a buffer's format against element type e; false with ValueError set.
static bool check_format(const char* fmt, Elem e, bool writable) {
    // An exporter may leave the format null for plain unsigned bytes; read as "B", it fits only a
    // char parameter.
    if (!fmt) fmt = "B";
    bool standard = false;
    const char* p = fmt;
    if (*p == '@') {
        ++p;
    } else if (*p == '=' || *p == '<') {
        standard = true;
        ++p;
    } else if (*p == '>' || *p == '!') {
        PyErr_SetString(PyExc_ValueError, "Big-endian buffer not supported on little-endian compiler");
        return false;
    }
    while (*p >= '0' && *p <= '9') ++p;   // a repeat count of one
    bool complex = false;
    if (*p == 'Z') {
        complex = true;
        ++p;
    }
    char c = *p;
    // Tested before describe, which would give 'g' a size in either mode.
    if (c == 'g' && standard) {
        PyErr_SetString(PyExc_ValueError,
                        "Python does not define a standard format string size for long double ('g')..");
        return false;
    }
    FmtChar fc = describe(c, standard, complex);
    // A format that ends after its prefix, such as "@", leaves c at zero and is reported with a
    // blank in place of the character.
    if (!fc.known || c == 0) {
        PyErr_Format(PyExc_ValueError, "Unexpected format string character: '%c'", c ? c : ' ');
        return false;
    }
    std::string tn = type_text(e, writable);
    Group g = elem_group(e);
    // Char on either side waives the group but not the size: a char parameter takes 'b', 'B', 'c'
    // and '?', all one byte, while an int parameter refuses 'f', which has the right 4 bytes but
    // is Real.
    bool match = !complex && fc.group != Group::Other && fc.size == elem_size(e) &&
                 (g == Group::Char || fc.group == Group::Char || fc.group == g);
    if (!match) {
        PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "'", tn.c_str(), "'",
                     fc.desc);
        return false;
    }
    ++p;
    if (*p) {
        // A further field: the element is a struct, not a single value.
        const char* q = p;
        if (*q == '<' || *q == '=' || *q == '@') ++q;
        while (*q >= '0' && *q <= '9') ++q;
        bool cz = false;
        if (*q == 'Z') {
            cz = true;
            ++q;
        }
        // The second field is looked up just for its description: "ii" for an int parameter passes
        // the first field, then reports "expected end but got 'int'".
        FmtChar f2 = describe(*q, standard, cz);
        PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "", "end", "", f2.desc);
        return false;
    }
    return true;
}

static const char* plural(size_t n) { return n == 1 ? "" : "s"; }

// Acquire one array argument.  Returns false with an exception set.
bool acquire_buffer(PyObject* o, const ParamDesc& d, Py_buffer* buf, ArgValue* s) {
    // A writable view is requested only for a non-const parameter, so a read-only array is refused
    // by PyObject_GetBuffer for the one and accepted for the other.
    int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (d.writable ? PyBUF_WRITABLE : 0);
    if (PyObject_GetBuffer(o, buf, flags) < 0) return false;
    bool ok = false;
    // Every failed check breaks out with ok still false, so the single release below serves them
    // all.
    do {
        if (buf->ndim != d.ndim) {
            PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)", (int)d.ndim,
                         buf->ndim);
            break;
        }
        if (!check_format(buf->format, d.elem, d.writable)) break;
        size_t want = elem_size(d.elem);
        // Catches what the format check lets through: "5s" has its count skipped and matches char,
        // but its item size is 5, not 1.
        if ((size_t)buf->itemsize != want) {
            std::string tn = type_text(d.elem, d.writable);
            PyErr_Format(PyExc_ValueError, "Item size of buffer (%zu byte%s) does not match size of '%s' (%zu byte%s)",
                         (size_t)buf->itemsize, plural((size_t)buf->itemsize), tn.c_str(), want, plural(want));
            break;
        }
        // An empty buffer has no element to reach, so its layout is not examined.
        if (buf->len != 0) {
            bool bad = false;
            for (int i = 0; i < buf->ndim && !bad; ++i) {
                if (buf->shape[i] <= 1) continue;
                if (buf->suboffsets && buf->suboffsets[i] >= 0) {
                    PyErr_Format(PyExc_ValueError, "Buffer not compatible with direct access in dimension %d.", i);
                    bad = true;
                }
            }
            if (bad) break;
            if (buf->suboffsets && !buf->strides) {
                PyErr_SetString(PyExc_ValueError, "Buffer exposes suboffsets but no strides");
                break;
            }
            if (buf->strides) {
                int last = buf->ndim - 1;
                // For shape 3 by 4 with 4-byte items the strides must be 16 and 4. A dimension of
                // extent 1 is exempt, since its stride is never stepped.
                if (buf->shape[last] > 1 && buf->strides[last] != buf->itemsize) {
                    PyErr_SetString(PyExc_ValueError, "Buffer and memoryview are not contiguous in the same dimension.");
                    break;
                }
                if (buf->ndim == 2 && buf->shape[0] > 1 && buf->strides[0] != buf->itemsize * buf->shape[1]) {
                    PyErr_SetString(PyExc_ValueError, "Buffer not C contiguous.");
                    break;
                }
            }
        }
        ok = true;
    } while (false);
    if (!ok) {
        // The caller counts a buffer for its own clean-up only after success, so a refused view
        // must be released here or it would leak.
        PyBuffer_Release(buf);
        return false;
    }
    s->a.ptr = buf->buf;
    s->a.shape[0] = buf->shape ? buf->shape[0] : buf->len / (buf->itemsize ? buf->itemsize : 1);
    s->a.shape[1] = (buf->ndim == 2 && buf->shape) ? buf->shape[1] : 0;
    // A borrowed reference: the held view keeps its object alive, so the owner may be used only
    // until the buffer is released.
    s->a.owner = buf->obj ? buf->obj : o;
    return true;
}

}  // namespace tovan
