// The completion of detached tasks. A fault escaping a detached task has no caller left to hear
// of it, so instead of vanishing (as with `asio::detached`) it is written as one diagnostic
// event naming the task; such a line should never appear, and when it does it is the only
// evidence.
#pragma once

#include <exception>
#include <string_view>

namespace cvn::async {

// Writes one "task_fault" event with the members "task" and "what" (the exception's what(),
// or "unknown exception" when it is no std::exception). Never throws: it runs where nothing
// is left to catch. Also for a `catch (...)` that ends a thread or a loop turn:
// `report_exception("bridge_worker", std::current_exception())`.
void report_exception(std::string_view task, std::exception_ptr fault) noexcept;

// A completion token for `co_spawn` in place of `asio::detached`; any results are dropped.
class FaultReport {
public:
    explicit constexpr FaultReport(std::string_view task) noexcept : task_(task) {}

    template <typename... Results>
    void operator()(std::exception_ptr fault, Results&&...) const noexcept {
        if (fault) report_exception(task_, fault);
    }

private:
    std::string_view task_;
};

// `task` names static storage (a string literal): the token outlives the spawning scope.
[[nodiscard]] constexpr FaultReport report_fault(std::string_view task) noexcept { return FaultReport(task); }

}  // namespace cvn::async
