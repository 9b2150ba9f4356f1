// The table of commands the frontend can invoke, by exact snake_case name.
// Each module adds its own commands from its own file:
//
//   void register_general_settings_commands(ipc::CommandTable& t) {
//     t.async("set_auto_start_enabled", &set_auto_start_enabled,
//             ipc::arg<bool>("enabled"), ipc::app_param(),
//             ipc::state<SettingsModuleState>("state"));
//   }
//
// Parameters are listed in read order and the handler takes them in that
// order: an argument as its decoded value, a state as `T&`, the handle as
// `AppHandle`. A handler returns a value, `Result<T>` or nothing (sync), or
// `Task<...>` of those (async). Async handlers must be free functions or
// captureless lambdas: the task outlives the registration's temporaries.
#pragma once

#include <fmt/core.h>

#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "dispatcher/app_handle.h"
#include "dispatcher/arg_decode.h"
#include "dispatcher/invocation.h"
#include "runtime/runtime.h"

namespace kv::ipc {

// Tells which of the two functions of a CommandEntry is set.
enum class Mode { Sync, Async };

// Describes a parameter without holding a value: T picks the decoder at compile time. `key` is a
// view that is copied into the table's entry, so its text must live as long as the table; a string
// literal does.
template <class T>
struct ArgParam {
  std::string_view key;
};
// T alone decides which state is found. `name` goes only into the error text and, like ArgParam's
// key, must outlive the table.
template <class T>
struct StateParam {
  std::string_view name;
};
// An empty tag; its type alone selects Param<AppParam>.
struct AppParam {};

// An argument read from the camelCase key `key`.
template <class T>
ArgParam<T> arg(std::string_view key) {
  return {key};
}
// A module state looked up by type; `name` is the parameter name that the
// "state not managed" text shows.
template <class T>
StateParam<T> state(std::string_view name) {
  return {name};
}
inline AppParam app_param() { return {}; }

// How results become JSON: nlohmann's conversions unless specialised.
template <class T, class Enable = void>
struct ToJson {
  static nlohmann::ordered_json encode(const T& v) { return nlohmann::ordered_json(v); }
};
// A value that is missing from EnumNames<T>::entries encodes as an empty string, because enum_name
// then returns an empty view.
template <NamedEnum T>
struct ToJson<T> {
  static nlohmann::ordered_json encode(const T& v) { return std::string(enum_name(v)); }
};
// None becomes null. The content goes through ToJson<T> again, so an optional enumeration still
// encodes as its name.
template <class T>
struct ToJson<std::optional<T>> {
  static nlohmann::ordered_json encode(const std::optional<T>& v) {
    return v ? ToJson<T>::encode(*v) : nlohmann::ordered_json(nullptr);
  }
};
template <class T>
struct ToJson<std::vector<T>> {
  static nlohmann::ordered_json encode(const std::vector<T>& v) {
    // Starts as an explicit array, since a default-constructed JSON value is null and an empty
    // vector must give [].
    auto out = nlohmann::ordered_json::array();
    for (const auto& x : v) out.push_back(ToJson<T>::encode(x));
    return out;
  }
};

// The dispatcher's own rejection texts.
std::string not_found_text(std::string_view command);
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view detail);
std::string state_not_managed_text(std::string_view name, std::string_view command);

// One registered command with its types erased. sync() and async() each fill just the function
// that matches `mode`; calling the other, empty one throws std::bad_function_call.
struct CommandEntry {
  std::string name;
  Mode mode = Mode::Sync;
  // Sync: reads, runs and answers before returning.
  std::function<void(Invocation&&, const AppHandle&)> run_sync;
  // Async: the task reads, awaits and answers.
  std::function<Task<void>(Invocation, AppHandle)> run_async;
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// `inner` is what co_await yields; it exists only for a task type, so test `value` before using
// it.
template <class T>
struct IsTask : std::false_type {};
template <class T>
struct IsTask<asio::awaitable<T>> : std::true_type {
  using inner = T;
};

template <class T>
struct IsResult : std::false_type {};
template <class T, class E>
struct IsResult<Result<T, E>> : std::true_type {
  using inner = T;
};

// Says how each kind of parameter is read and handed over. read() either returns an error text or
// fills `out` and returns nullopt; take() dereferences the slot unchecked and so may run only
// after a successful read(). There is no general definition, so any other descriptor type fails to
// compile.
template <class P>
struct Param;

template <class T>
struct Param<ArgParam<T>> {
  using stored = T;
  static std::optional<std::string> read(const ArgParam<T>& p, const Invocation& inv,
                                         const AppHandle&, std::optional<stored>& out) {
    // Tested before as_json(), because a bytes payload has no keys to look up.
    if (inv.body.is_raw()) {
      return invalid_args_text(
          p.key, inv.command,
          fmt::format(
              "command {} expected a value for key {} but the IPC call used a bytes payload",
              inv.command, p.key));
    }
    const auto& body = inv.body.as_json();
    const nlohmann::json* v = nullptr;
    // A JSON body that is not an object counts as having no keys: optional arguments become none
    // and required ones are reported missing.
    if (body.is_object()) {
      auto it = body.find(std::string(p.key));
      if (it != body.end()) v = &*it;
    }
    // Only an absent key ends here. An explicit null goes on to the decoder, which gives none for
    // an optional and "invalid type: null, expected a boolean" for a bool.
    if (!v) {
      if constexpr (IsOptional<T>::value) {
        // The slot is an optional around an optional: this fills the outer one with an empty inner
        // one. Left unfilled, take() would dereference an empty slot.
        out.emplace();
        return std::nullopt;
      } else {
        return invalid_args_text(
            p.key, inv.command,
            fmt::format("command {} missing required key {}", inv.command, p.key));
      }
    }
    auto r = ArgDecoder<T>::decode(*v);
    if (!r) return invalid_args_text(p.key, inv.command, r.error());
    out.emplace(std::move(*r));
    return std::nullopt;
  }
  // Returns a reference into the slot for the handler to move from, so the slot must outlive the
  // call and be taken once.
  static T&& take(std::optional<stored>& v) { return std::move(*v); }
};

// An optional cannot hold a reference, so the slot keeps a pointer, and take() dereferences twice:
// the slot, then the pointer. The pointer does not keep the state alive.
template <class T>
struct Param<StateParam<T>> {
  using stored = T*;
  static std::optional<std::string> read(const StateParam<T>& p, const Invocation& inv,
                                         const AppHandle& app, std::optional<stored>& out) {
    T* s = app.states().get<T>();
    if (!s) return state_not_managed_text(p.name, inv.command);
    out.emplace(s);
    return std::nullopt;
  }
  static T& take(std::optional<stored>& v) { return **v; }
};

// The slot holds a copy of the handle, which shares ownership of the context, so the context lives
// at least as long as the handler's copy.
template <>
struct Param<AppParam> {
  using stored = AppHandle;
  static std::optional<std::string> read(const AppParam&, const Invocation&, const AppHandle& app,
                                         std::optional<stored>& out) {
    out.emplace(app);
    return std::nullopt;
  }
  static AppHandle take(std::optional<stored>& v) { return *v; }
};

// Reads every parameter in order; the first failure is the answer.
template <class... P, std::size_t... I>
std::optional<std::string> read_params(const std::tuple<P...>& params, const Invocation& inv,
                                       const AppHandle& app,
                                       std::tuple<std::optional<typename Param<P>::stored>...>& out,
                                       std::index_sequence<I...>) {
  // The fold over && runs left to right and stops once `error` is set: if the second of three
  // parameters fails, the third is not read and its slot stays empty.
  std::optional<std::string> error;
  if constexpr (sizeof...(P) > 0) {
    (void)((error = Param<P>::read(std::get<I>(params), inv, app, std::get<I>(out)), !error) &&
           ...);
  }
  return error;
}

// P appears only inside Param<P>::stored, where it cannot be deduced, so callers name F and P
// explicitly. The order in which the take() calls run is unspecified, which does no harm as each
// touches its own slot. decltype(auto) passes on void and reference returns unchanged.
template <class F, class... P, std::size_t... I>
decltype(auto) call_handler(F& f, std::tuple<std::optional<typename Param<P>::stored>...>& values,
                            std::index_sequence<I...>) {
  return f(Param<P>::take(std::get<I>(values))...);
}

// A failed Result rejects with its serialized error, a Result<void> resolves with null, and any
// other value is encoded by the ToJson of its own type. A plain void return cannot be passed in,
// so the callers handle it themselves.
template <class R>
void answer(const Responder& responder, R&& r) {
  using D = std::decay_t<R>;
  if constexpr (IsResult<D>::value) {
    if (!r.ok()) {
      responder.reject(serialize_coded_error(r.error()));
      return;
    }
    if constexpr (std::is_void_v<typename IsResult<D>::inner>) {
      responder.resolve(nullptr);
    } else {
      responder.resolve(ToJson<typename IsResult<D>::inner>::encode(*r));
    }
  } else {
    responder.resolve(ToJson<D>::encode(r));
  }
}

void answer_exception(const Responder& responder, std::exception_ptr ep);

template <class F, class... P>
void run_sync(F& handler, const std::tuple<P...>& params, Invocation&& inv, const AppHandle& app) {
  // Must stay alive until the handler is done, which may hold references into these slots.
  std::tuple<std::optional<typename Param<P>::stored>...> values;
  auto seq = std::index_sequence_for<P...>{};
  if (auto error = read_params(params, inv, app, values, seq)) {
    inv.responder.reject(*error);
    return;
  }
  // Encoding the result happens inside this block too, so an exception from ToJson is answered the
  // same way as one from the handler.
  try {
    using R = decltype(call_handler<F, P...>(handler, values, seq));
    if constexpr (std::is_void_v<R>) {
      call_handler<F, P...>(handler, values, seq);
      inv.responder.resolve(nullptr);
    } else {
      answer(inv.responder, call_handler<F, P...>(handler, values, seq));
    }
  } catch (...) {
    answer_exception(inv.responder, std::current_exception());
  }
}

// Everything is taken by value because the coroutine may still be suspended after its caller has
// returned; references would dangle. `values` lives in the coroutine frame as well, so the
// handler's reference arguments stay valid across its own suspensions.
template <class F, class... P>
Task<void> run_async(F handler, std::tuple<P...> params, Invocation inv, AppHandle app) {
  std::tuple<std::optional<typename Param<P>::stored>...> values;
  auto seq = std::index_sequence_for<P...>{};
  if (auto error = read_params(params, inv, app, values, seq)) {
    inv.responder.reject(*error);
    co_return;
  }
  // Holds the exception beyond the catch block, so that the answer is sent after the block has
  // ended.
  std::exception_ptr ep;
  try {
    using T = decltype(call_handler<F, P...>(handler, values, seq));
    // Stops a handler that returns a plain value from being registered with async().
    static_assert(IsTask<T>::value, "an async handler returns a Task");
    using R = typename IsTask<T>::inner;
    if constexpr (std::is_void_v<R>) {
      co_await call_handler<F, P...>(handler, values, seq);
      inv.responder.resolve(nullptr);
    } else {
      auto r = co_await call_handler<F, P...>(handler, values, seq);
      answer(inv.responder, std::move(r));
    }
  } catch (...) {
    ep = std::current_exception();
  }
  if (ep) answer_exception(inv.responder, ep);
}

}  // namespace detail

// Registration turns a typed handler and its parameter descriptors into a CommandEntry with a
// uniform signature, so the caller needs no knowledge of the argument types. Both registering
// methods return the table, so calls can be chained.
class CommandTable {
 public:
  template <class F, class... P>
  CommandTable& sync(std::string name, F handler, P... params) {
    CommandEntry e;
    e.name = name;
    e.mode = Mode::Sync;
    // `mutable` because run_sync takes the handler by non-const reference; a function object that
    // changes its own members therefore keeps the changes from one call to the next.
    e.run_sync = [handler, params = std::make_tuple(params...)](Invocation&& inv,
                                                                const AppHandle& app) mutable {
      detail::run_sync(handler, params, std::move(inv), app);
    };
    add(std::move(e));
    return *this;
  }

  template <class F, class... P>
  CommandTable& async(std::string name, F handler, P... params) {
    CommandEntry e;
    e.name = name;
    e.mode = Mode::Async;
    // Each call copies the handler and the descriptors into the new coroutine, so a running task
    // does not refer back to this closure.
    e.run_async = [handler, params = std::make_tuple(params...)](Invocation inv, AppHandle app) {
      return detail::run_async<F, P...>(handler, params, std::move(inv), std::move(app));
    };
    add(std::move(e));
    return *this;
  }

  // Exact, byte-for-byte match; nullptr when there is no such command.
  const CommandEntry* find(std::string_view name) const;
  std::vector<std::string> names() const;  // sorted
  std::size_t size() const { return entries_.size(); }

 private:
  // Throws std::logic_error for a name registered twice.
  void add(CommandEntry e);
  // Iteration order is unspecified here, so names() has to sort.
  std::unordered_map<std::string, CommandEntry> entries_;
};

}  // namespace kv::ipc
