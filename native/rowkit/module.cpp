// rowkit: the sparse-matrix module.  Start-up binds corekit's thread
// partition and creates the entry points of the functions in descriptors.hpp,
// in list order, from the registrars that the kernel files define.
#include "descriptors.hpp"

#include "frame/corekit_api.hpp"

#include <vector>

namespace tovan::rowkit {

std::string plain_params(const FnDesc& d) {
    std::string out;
    bool skip = false;
    for (const char* p = d.args; *p; ++p) {
        if (*p == ':') skip = true;
        else if (*p == ' ') skip = false;
        if (!skip) out.push_back(*p);
    }
    return out;
}

static std::vector<const char*> family_names(Fam f) {
    switch (f) {
        case Fam::Index: return {"int", "long long"};
        case Fam::Selector: return {"int", "unsigned int", "long long", "unsigned long long"};
        case Fam::Value: return {"int", "unsigned int", "long long", "unsigned long long", "float", "double"};
        case Fam::Word: return {"unsigned int", "unsigned long long"};
    }
    return {};
}

struct ArgMark {
    int param;      // generic parameter carrying it
    char access;    // 'r', 'w' or 's'
};

// The keys and instance names that the list gives function d, in table order.
static void expected_table(const FnDesc& d, std::vector<std::string>& keys, std::vector<std::string>& quals) {
    std::vector<ArgMark> marks;
    for (const char* p = d.args; *p; ++p)
        if (*p == ':') marks.push_back({p[1] - '0', p[2]});
    std::vector<std::vector<const char*>> lists;
    size_t total = 1;
    for (int v = 0; v < d.nfams; ++v) {
        lists.push_back(family_names(d.fams[v]));
        total *= lists.back().size();
    }
    for (size_t c = 0; c < total; ++c) {
        std::vector<const char*> pick(d.nfams);
        size_t rem = c;
        for (int v = d.nfams - 1; v >= 0; --v) {
            pick[v] = lists[v][rem % lists[v].size()];
            rem /= lists[v].size();
        }
        std::string key, qual = std::string(d.name) + "[";
        for (int v = 0; v < d.nfams; ++v) {
            if (v) key += "|";
            key += pick[v];
        }
        for (size_t a = 0; a < marks.size(); ++a) {
            if (a) qual += ",";
            if (marks[a].access == 'r') qual += "const ";
            qual += pick[marks[a].param];
            if (marks[a].access != 's') qual += "[::1]";
        }
        keys.push_back(key);
        quals.push_back(qual + "]");
    }
}

void check_table(Module& m, const FnDesc& d) {
    if (!m.ok) return;
    std::vector<std::string> keys, quals;
    expected_table(d, keys, quals);
    PyObject* entry = PyDict_GetItemString(m.dict, d.name);
    PyObject* table = entry ? PyObject_GetAttrString(entry, "__signatures__") : nullptr;
    PyObject* items = table ? PyMapping_Items(table) : nullptr;
    Py_XDECREF(table);
    if (!items) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_SystemError, "%s: no entry point after registration", d.name);
        m.ok = false;
        return;
    }
    bool same = (size_t)PyList_GET_SIZE(items) == keys.size();
    for (size_t k = 0; same && k < keys.size(); ++k) {
        PyObject* item = PyList_GET_ITEM(items, k);
        PyObject* q = PyObject_GetAttrString(PyTuple_GET_ITEM(item, 1), "__qualname__");
        const char* key = PyUnicode_AsUTF8(PyTuple_GET_ITEM(item, 0));
        const char* qual = q ? PyUnicode_AsUTF8(q) : nullptr;
        same = key && qual && keys[k] == key && quals[k] == qual;
        if (!same && qual && key)
            PyErr_Format(PyExc_SystemError, "%s: instance %s (%s) differs from the descriptor's %s (%s)", d.name, key,
                         qual, keys[k].c_str(), quals[k].c_str());
        Py_XDECREF(q);
    }
    Py_DECREF(items);
    if (!same) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_SystemError, "%s: the signature table differs from the descriptor list", d.name);
        m.ok = false;
    }
}

}  // namespace tovan::rowkit

using namespace tovan;

static int before_functions(Module&) { return corekit::bind_thread_offset(); }

static void define(Module& m) {
#define ROWKIT_REGISTER(NAME, ...) \
    if (rowkit::define_##NAME) rowkit::define_##NAME(m);
    ROWKIT_FUNCTIONS(ROWKIT_REGISTER)
#undef ROWKIT_REGISTER
}

TOVAN_MODULE(rowkit, define, before_functions, true)
