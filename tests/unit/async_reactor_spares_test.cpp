#include "async/reactor_spares.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <vector>

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

std::size_t release(asio::io_context& io) {
    auto freed = asio::co_spawn(io, cvn::async::release_reactor_spares(), asio::use_future);
    io.restart();
    io.run();
    return freed.get();
}

udp::socket bound_socket(asio::io_context& io) {
    udp::socket s(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    return s;
}

TEST(ReactorSpares, TheStatesOfClosedSocketsAreFreedOnceAndTheReactorStillServes) {
    asio::io_context io(1);
    EXPECT_EQ(release(io), 0u);
    {
        std::vector<udp::socket> sockets;
        for (int i = 0; i < 8; ++i) sockets.push_back(bound_socket(io));
    }
    EXPECT_EQ(release(io), 8u);
    EXPECT_EQ(release(io), 0u);
    // New sockets take fresh states and work as before.
    udp::socket a = bound_socket(io);
    udp::socket b = bound_socket(io);
    char byte = 'x';
    b.send_to(asio::buffer(&byte, 1), a.local_endpoint());
    char got = 0;
    a.async_receive(asio::buffer(&got, 1), [](auto, std::size_t) {});
    io.restart();
    io.run_for(std::chrono::seconds(2));
    EXPECT_EQ(got, 'x');
}

// A socket closed while a dup keeps its file open stays in epoll's set, which still names its
// state and reports events to it: that state is kept until epoll lets go of it.
TEST(ReactorSpares, AStateEpollStillHoldsIsKeptUntilItLetsGo) {
    asio::io_context io(1);
    udp::socket watched = bound_socket(io);
    const udp::endpoint address = watched.local_endpoint();
    udp::socket sender = bound_socket(io);  // before the close, or it would reuse the state
    const int copy = ::dup(watched.native_handle());
    ASSERT_GE(copy, 0);
    watched.close();
    EXPECT_EQ(release(io), 0u);
    // An event for the closed socket: epoll hands the reactor the kept state.
    char byte = 'x';
    sender.send_to(asio::buffer(&byte, 1), address);
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
    ::close(copy);
    EXPECT_EQ(release(io), 1u);
}

}  // namespace
