// The module's attribute table: an ordered list of entries (classes, functions, values) that
// exec_module adds one by one, appending each name to __all__. The table in src/lib.cpp keeps
// every public name in its fixed order; an entry whose implementation does not exist yet is
// `absent` and skipped, so adding it later replaces that one line.
#pragma once

#include <Python.h>

#include <span>

#include "python/errors.hpp"

namespace cvn::python {

struct ModuleEntry {
    enum class Kind : unsigned char { absent, type, function, text, integer };
    Kind kind;
    const char* name;
    PyObject* (*type_object)() noexcept = nullptr;  // borrowed process-wide type, or null with an exception
    PyMethodDef* function = nullptr;                // static definition; its ml_name must equal `name`
    const char* text = nullptr;
    long long integer = 0;
};

constexpr ModuleEntry absent(const char* name) { return {ModuleEntry::Kind::absent, name}; }
constexpr ModuleEntry class_entry(const char* name, PyObject* (*type_object)() noexcept) {
    return {ModuleEntry::Kind::type, name, type_object};
}
constexpr ModuleEntry function_entry(const char* name, PyMethodDef* definition) {
    return {ModuleEntry::Kind::function, name, nullptr, definition};
}
constexpr ModuleEntry text_entry(const char* name, const char* value) {
    return {ModuleEntry::Kind::text, name, nullptr, nullptr, value};
}
constexpr ModuleEntry integer_entry(const char* name, long long value) {
    return {ModuleEntry::Kind::integer, name, nullptr, nullptr, nullptr, value};
}

// Adds the present entries in table order: each appends its name to __all__ (created by the
// first addition) and sets the attribute. The first failure stops with the exception set;
// earlier attributes stay on the module.
PyResult<void> add_module_entries(PyObject* module, std::span<const ModuleEntry> entries);

}  // namespace cvn::python
