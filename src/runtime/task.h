// The coroutine type of asynchronous work, without the rest of the runtime, so
// headers that only declare asynchronous operations stay light.
#pragma once

// The build sets asio's configuration for every file (src/CMakeLists.txt).
#if !defined(ASIO_HAS_STD_ALIGNED_ALLOC) || !defined(ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING)
#error "asio's configuration is missing: link kv_base"
#endif

#include <asio/awaitable.hpp>

namespace kv {

template <class T = void>
using Task = asio::awaitable<T>;

}  // namespace kv
