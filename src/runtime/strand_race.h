// asio's awaitable operators (`a || b`, `a && b`) run their operations side by
// side and cancel the others once one ends. Their cancellation state is not
// safe across threads, and the executor pool runs on several: an operation
// completing on one worker while the race cancels it from another corrupts it
// (a crash in asio's cancellation handler, once in a few dozen streamed
// replies). A race is safe when it runs on a strand of its own, which its
// operations then complete on:
//
//   auto race = std::move(transfer) || std::move(gone);    // named: GCC 12
//   auto winner = co_await kv::on_own_strand(std::move(race));
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <type_traits>

#include "runtime/task.h"

namespace kv {

namespace detail {
// asio hands a spawned task's value over default-constructed first, which a
// race's variant of results may not be: it travels as an optional.
template <class T>
Task<std::optional<T>> optional_value(Task<T> task) {
  T value = co_await std::move(task);  // named: GCC 12 and co_await temporaries
  co_return std::optional<T>(std::move(value));
}
}  // namespace detail

// Runs `task` on a new strand of the awaiting coroutine's executor and answers
// its value there.
template <class T>
Task<T> on_own_strand(Task<T> task) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  if constexpr (std::is_void_v<T>) {
    co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
  } else {
    std::optional<T> value = co_await asio::co_spawn(
        strand, detail::optional_value(std::move(task)), asio::use_awaitable);
    co_return std::move(*value);
  }
}

}  // namespace kv
