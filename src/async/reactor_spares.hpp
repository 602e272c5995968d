// Hands back the per-socket state Asio's reactor keeps for sockets that have closed.
#pragma once

#include <cstddef>

#include <boost/asio/awaitable.hpp>

namespace cvn::async {

// Asio's epoll reactor keeps the state it made for each socket (168 bytes) on a free list it
// reuses but never frees, so after a burst a shard's arena holds one such block for every socket
// the shard had open at once, scattered through pages no trim can hand back (some 7 MiB after
// 2,000 streams). Frees that list for the io_context of the calling coroutine's executor, but
// for the states epoll still holds: a socket closed while its file is open elsewhere (a forked
// child's copy, a dup) stays in epoll's set, which can still name its state. The number freed.
boost::asio::awaitable<std::size_t> release_reactor_spares();

}  // namespace cvn::async
