// A scripted control plane: each method answers from its own queue of replies, then from the
// queue shared by every method, then with its standing answer ("{}" unless set); every call is
// recorded with its text and time. Safe to call from several threads. With an AwaitCounter it
// takes part in the cancel-at-every-await harness.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "control_plane.hpp"
#include "respond.hpp"
#include "support/await_points.hpp"

namespace cvn::test_support {

struct Reply {
    Reply() = default;
    Reply(std::string t) : text(std::move(t)) {}  // NOLINT: a reply text reads as the reply
    Reply(const char* t) : text(t) {}             // NOLINT

    std::string text;
    std::optional<PublicError> error;
    bool hang = false;
    bool error_when_dropped = false;  // hangs; a drop ends the wait with the internal error
    int yields = 0;                   // lets other tasks run this many times before answering
};
inline Reply text(std::string t) {
    Reply r;
    r.text = std::move(t);
    return r;
}
inline Reply failure(PublicError error) {
    Reply r;
    r.error = std::move(error);
    return r;
}
inline Reply internal_error() { return failure(build_internal_public_error()); }
inline Reply hang() {
    Reply r;
    r.hang = true;
    return r;
}
inline Reply hang_like_the_bridge() {
    Reply r;
    r.error_when_dropped = true;
    return r;
}
inline Reply late(std::string t) {
    Reply r = text(std::move(t));
    r.yields = 1000;
    return r;
}
inline Reply reply_of(const ControlPlaneReply& reply) { return reply ? text(*reply) : failure(reply.error()); }

struct Call {
    std::string method;
    std::string text;
    std::chrono::steady_clock::time_point at;
};

class FakeControlPlane final : public ControlPlane {
public:
    explicit FakeControlPlane(std::shared_ptr<AwaitCounter> counter = nullptr) : counter_(std::move(counter)) {}

    // Queues replies for the next calls of `method`.
    void script(std::string_view method, std::vector<Reply> replies) {
        std::lock_guard lock(mutex_);
        auto& queue = scripts_[std::string(method)];
        for (auto& r : replies) queue.push_back(std::move(r));
    }
    // Queues replies for the next calls of any method without a reply of its own queued.
    void script_any(std::vector<Reply> replies) {
        std::lock_guard lock(mutex_);
        for (auto& r : replies) shared_.push_back(std::move(r));
    }
    // What `method` answers once the queues are used up.
    void answer(std::string_view method, Reply reply) {
        std::lock_guard lock(mutex_);
        standing_[std::string(method)] = std::move(reply);
    }

    boost::asio::awaitable<ControlPlaneReply> call(std::string_view method, std::string argument) override {
        Reply reply = take(method, std::move(argument));
        if (reply.error_when_dropped) {
            co_await wait_until_dropped();
            co_return std::unexpected(build_internal_public_error());
        }
        if (reply.hang || (counter_ && counter_->next_hangs())) co_await hang_forever();
        for (int i = 0; i < reply.yields; ++i) {
            co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        }
        if (reply.error) co_return std::unexpected(*reply.error);
        co_return reply.text;
    }

    [[nodiscard]] std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    [[nodiscard]] std::vector<Call> of(std::string_view method) const {
        std::vector<Call> out;
        for (Call& c : calls())
            if (c.method == method) out.push_back(std::move(c));
        return out;
    }
    // The texts of the calls of `method`, in order.
    [[nodiscard]] std::vector<std::string> texts(std::string_view method) const {
        std::vector<std::string> out;
        for (Call& c : of(method)) out.push_back(std::move(c.text));
        return out;
    }
    // The methods called, in order.
    [[nodiscard]] std::vector<std::string> methods() const {
        std::vector<std::string> out;
        for (Call& c : calls()) out.push_back(std::move(c.method));
        return out;
    }
    // Final settlements and abandonments: what ends the request at the control plane.
    [[nodiscard]] std::size_t endings() const {
        std::size_t n = of("abandon").size();
        for (const Call& c : of("settle"))
            if (c.text.find("\"finalize\":true") != std::string::npos) ++n;
        return n;
    }
    // The distinct texts of those: a request ends with one, though a call cut off is sent again
    // as it was.
    [[nodiscard]] std::set<std::string> ending_texts() const {
        std::set<std::string> endings;
        for (const Call& c : calls()) {
            const bool final_settle = c.method == "settle" && c.text.find("\"finalize\":true") != std::string::npos;
            if (c.method == "abandon" || final_settle) endings.insert(c.text);
        }
        return endings;
    }

private:
    Reply take(std::string_view method, std::string argument) {
        std::lock_guard lock(mutex_);
        calls_.push_back({std::string(method), std::move(argument), std::chrono::steady_clock::now()});
        if (auto it = scripts_.find(method); it != scripts_.end() && !it->second.empty()) {
            Reply r = std::move(it->second.front());
            it->second.pop_front();
            return r;
        }
        if (!shared_.empty()) {
            Reply r = std::move(shared_.front());
            shared_.pop_front();
            return r;
        }
        if (auto it = standing_.find(method); it != standing_.end()) return it->second;
        return text("{}");
    }

    std::shared_ptr<AwaitCounter> counter_;
    mutable std::mutex mutex_;
    std::map<std::string, std::deque<Reply>, std::less<>> scripts_;
    std::deque<Reply> shared_;
    std::map<std::string, Reply, std::less<>> standing_;
    std::vector<Call> calls_;
};

}  // namespace cvn::test_support
