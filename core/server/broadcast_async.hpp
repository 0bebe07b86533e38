#pragma once
// Receiving from a broadcast inside an Asio coroutine.
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "core/server/async_ready.hpp"
#include "core/server/broadcast.hpp"

namespace mirevo {

// The next value, a lag report or Closed. Throws asio::system_error (operation_aborted)
// when the coroutine's wait is cancelled; `receiver` must outlive the call.
template <class T>
asio::awaitable<Received<T>> async_receive(BroadcastReceiver<T>& receiver) {
    for (;;) {
        if (auto got = receiver.try_receive()) co_return std::move(*got);
        co_await async_wait_ready(receiver, asio::use_awaitable);
    }
}

}  // namespace mirevo
