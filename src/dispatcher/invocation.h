// One call of a command from the frontend and its single answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

namespace kv::ipc {

// The argument body: a JSON value (normally an object) or raw bytes.
struct InvokeBody {
  std::variant<nlohmann::json, std::vector<std::uint8_t>> value = nlohmann::json::object();

  static InvokeBody json(nlohmann::json v) { return InvokeBody{std::move(v)}; }
  static InvokeBody raw(std::vector<std::uint8_t> bytes) { return InvokeBody{std::move(bytes)}; }
  bool is_raw() const { return value.index() == 1; }
  const nlohmann::json& as_json() const { return std::get<0>(value); }
};

struct Answer {
  bool resolved = false;
  // The result (resolved), or the rejection: an {"code","message"} object for
  // handler errors, a JSON string for the dispatcher's own texts.
  nlohmann::ordered_json value;
};

// Accepts exactly one answer; later ones are ignored.
class Responder {
 public:
  using Fn = std::function<void(Answer)>;
  Responder() = default;
  explicit Responder(Fn fn) : state_(std::make_shared<State>(std::move(fn))) {}

  void respond(Answer a) const {
    if (!state_ || state_->done.exchange(true)) return;
    if (state_->fn) state_->fn(std::move(a));
  }
  void resolve(nlohmann::ordered_json v) const { respond({true, std::move(v)}); }
  void reject(nlohmann::ordered_json v) const { respond({false, std::move(v)}); }
  bool answered() const { return state_ && state_->done.load(); }

 private:
  struct State {
    explicit State(Fn f) : fn(std::move(f)) {}
    Fn fn;
    std::atomic<bool> done{false};
  };
  std::shared_ptr<State> state_;
};

struct Invocation {
  std::string command;
  InvokeBody body;
  Responder responder;
};

}  // namespace kv::ipc
