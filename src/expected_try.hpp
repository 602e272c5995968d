// Early return on the error of a std::expected, so a handler reads as its sequence of steps.
//
//   CVN_TRY(check());              // in a function whose result is the error type
//   CVN_CO_TRY(co_await step());   // the same in a coroutine
//
// The error is moved out and returned as it is, so a step returning expected<void, Response>
// ends a handler whose result is a Response. (No std::unexpected is built: a function that
// itself returns an expected wraps the error by hand.)
#pragma once

#include <utility>

#define CVN_TRY(expr)                                                    \
    do {                                                                 \
        auto&& cvn_try_result_ = (expr);                                 \
        if (!cvn_try_result_) return std::move(cvn_try_result_).error(); \
    } while (false)

#define CVN_CO_TRY(expr)                                                    \
    do {                                                                    \
        auto&& cvn_try_result_ = (expr);                                    \
        if (!cvn_try_result_) co_return std::move(cvn_try_result_).error(); \
    } while (false)
