// The coroutine type of asynchronous work, without the rest of the runtime, so
// headers that only declare asynchronous operations stay light.
#pragma once

#include <asio/awaitable.hpp>

namespace kv {

template <class T = void>
using Task = asio::awaitable<T>;

}  // namespace kv
