// Owns the order in which module attributes and __all__ are built; see module.hpp.
#include "python/module.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

#include "python/arguments.hpp"

namespace cvn::python {

namespace {

// Turns a table of entries into module attributes: add_module_entries walks it in order, asks
// entry_value for a strong reference to each value, lists the name in __all__ and sets the
// attribute. Python errors travel back as an error result with the exception left set, while an
// entry that contradicts itself throws std::logic_error.
PyResult<PyRef> entry_value(PyObject* module, const ModuleEntry& entry) {
    switch (entry.kind) {
        case ModuleEntry::Kind::type: {
            PyObject* type = entry.type_object();
            if (type == nullptr) return error_set();
            // The table hands out a borrowed type, so a reference is added here for the PyRef to
            // drop later.
            return PyRef::borrow(type);
        }
        case ModuleEntry::Kind::function: {
            // The attribute is set under entry.name while the function reports ml_name as its own
            // name, so an entry "a" that points to a definition named "b" is refused.
            if (std::strcmp(entry.function->ml_name, entry.name) != 0)
                throw std::logic_error(std::string("module table entry '") + entry.name + "' names function '" +
                                       entry.function->ml_name + "'");
            PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
            if (!module_name) return error_set();
            PyRef function = PyRef::steal(PyCFunction_NewEx(entry.function, module, module_name.get()));
            if (!function) return error_set();
            return function;
        }
        case ModuleEntry::Kind::text: {
            PyRef text = PyRef::steal(PyUnicode_FromString(entry.text));
            if (!text) return error_set();
            return text;
        }
        case ModuleEntry::Kind::integer: {
            PyRef number = PyRef::steal(PyLong_FromLongLong(entry.integer));
            if (!number) return error_set();
            return number;
        }
        case ModuleEntry::Kind::absent: break;
    }
    throw std::logic_error("absent module entry has no value");
}

}  // namespace

PyResult<void> add_module_entries(PyObject* module, std::span<const ModuleEntry> entries) {
    if (!PyModule_Check(module)) return raise_wrong_type(module, "module", nullptr);
    PyRef all;  // the module's __all__, created by the first addition
    for (const ModuleEntry& entry : entries) {
        // Skipping here keeps absent entries away from entry_value, which throws for them.
        if (entry.kind == ModuleEntry::Kind::absent) continue;
        auto value = entry_value(module, entry);
        if (!value) return error_set();
        PyRef name = PyRef::steal(PyUnicode_FromString(entry.name));
        if (!name) return error_set();
        if (!all) {
            // The module takes its own reference, so later appends through this one reach the same
            // list.
            all = PyRef::steal(PyList_New(0));
            if (!all || PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return error_set();
        }
        if (PyList_Append(all.get(), name.get()) < 0) return error_set();
        if (PyObject_SetAttr(module, name.get(), value->get()) < 0) return error_set();
    }
    return {};
}

}  // namespace cvn::python
