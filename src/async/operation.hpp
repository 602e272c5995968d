// An initiation awaited as an asynchronous operation rather than through `use_awaitable`.
//
// `co_await asio::async_initiate<const use_awaitable_t<>&, Sig>(init, use_awaitable, args...)`
// makes a coroutine frame for the initiation and, at the completion, hands the result through
// that frame before the awaiting one resumes. `co_await async::operation<Sig>(init, args...)`
// runs the same initiation with a handler that resumes the awaiting coroutine straight (Asio's
// own path for an awaited operation): the handler keeps the same executor and cancellation slot,
// and is destroyed unrun in the same way, so the initiation cannot tell the two apart.
#pragma once

#include <boost/asio/async_result.hpp>

#include <tuple>
#include <type_traits>
#include <utility>

namespace cvn::async {

template <typename Signature, typename Initiation, typename... Args>
class Operation {
public:
    explicit Operation(Initiation initiation, Args&&... args)
        : initiation_(std::move(initiation)), args_(std::forward<Args>(args)...) {}

    // Asio also awaits a callable taking its frame pointer; the constraint keeps this from
    // being read as one.
    template <typename Token>
        requires(!std::is_pointer_v<std::remove_cvref_t<Token>>)
    auto operator()(Token&& token) && {
        return std::apply(
            [&](Args&&... args) {
                return boost::asio::async_initiate<Token, Signature>(std::move(initiation_), token,
                                                                     std::forward<Args>(args)...);
            },
            std::move(args_));
    }

private:
    Initiation initiation_;
    std::tuple<Args&&...> args_;  // live until the co_await's full expression ends
};

// Awaited at once (`co_await operation<Sig>(...)`): the arguments are held by reference.
template <typename Signature, typename Initiation, typename... Args>
[[nodiscard]] Operation<Signature, Initiation, Args...> operation(Initiation initiation, Args&&... args) {
    return Operation<Signature, Initiation, Args...>(std::move(initiation), std::forward<Args>(args)...);
}

}  // namespace cvn::async
