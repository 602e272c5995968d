// Owns the text of a task fault's diagnostic event.
#include "async/spawn.hpp"

#include <string>

#include "diagnostics.hpp"

namespace cvn::async {

namespace {

std::string describe(std::exception_ptr fault) {
    try {
        std::rethrow_exception(fault);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

void report_exception(std::string_view task, std::exception_ptr fault) noexcept {
    if (!fault) return;
    try {
        diagnostics::emit_event("task_fault", {{"task", json::Value(task)}, {"what", json::Value(describe(fault))}});
    } catch (...) {
        // No memory even for the line: nothing is left that could tell.
    }
}

}  // namespace cvn::async
