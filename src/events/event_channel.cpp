/*
 * Checks an event's name, writes its payload as text once, and hands that same text to each sink
 * under the mutex that also guards the sink list. The capturing sink parses the text back, appends
 * it to its own list under a second mutex and wakes the waiters, which then look through the list
 * again. A sink must not call the channel from deliver(), because the channel's mutex is already
 * held there and is not recursive.
 */
#include "events/event_channel.h"

#include <algorithm>

namespace kv::events {

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

EventChannel::SinkId EventChannel::add_sink(std::shared_ptr<EventSink> sink) {
  std::lock_guard lock(mu_);
  // Ids only count up, so an old id cannot remove a sink added later.
  SinkId id = next_++;
  sinks_.emplace_back(id, std::move(sink));
  return id;
}

void EventChannel::remove_sink(SinkId id) {
  // Waits for a delivery in progress, so the sink gets no event from this channel once the call
  // returns. An unknown id removes nothing.
  std::lock_guard lock(mu_);
  std::erase_if(sinks_, [id](const auto& s) { return s.first == id; });
}

Result<void, std::string> EventChannel::emit(std::string_view event,
                                             const nlohmann::ordered_json& payload) {
  if (!valid_event_name(event)) {
    return Err("event names may hold only letters, digits, '-', '/', ':' and '_': " +
               std::string(event));
  }
  std::string text;
  try {
    // Done before the lock is taken and before any sink is called, so a payload that throws here
    // reaches none of them.
    text = payload.dump();
  } catch (const std::exception& e) {
    return Err(std::string("event payload cannot be written: ") + e.what());
  }
  std::string name(event);
  // Delivering under the lock keeps one order for every sink across threads.
  std::lock_guard lock(mu_);
  for (auto& [id, sink] : sinks_) sink->deliver(name, text);
  return {};
}

void CapturingSink::deliver(const std::string& event, const std::string& payload_json) {
  {
    std::lock_guard lock(mu_);
    // The size is read before the push, so the first event gets index 0. After clear() the
    // numbering starts at 0 again.
    events_.push_back({event, nlohmann::json::parse(payload_json), events_.size()});
  }
  cv_.notify_all();
}

std::vector<CapturingSink::Event> CapturingSink::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<CapturingSink::Event> CapturingSink::named(std::string_view name) const {
  std::lock_guard lock(mu_);
  std::vector<Event> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

std::size_t CapturingSink::size() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

void CapturingSink::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

std::optional<CapturingSink::Event> CapturingSink::wait_for(std::string_view name,
                                                            std::chrono::milliseconds timeout,
                                                            Predicate pred,
                                                            std::size_t from) const {
  std::unique_lock lock(mu_);
  std::optional<Event> found;
  // Kept between wake-ups so that an event is tested once: with `from` 2 and five events,
  // positions 2, 3 and 4 are tested, and the next wake-up starts at 5.
  std::size_t scanned = from;
  auto check = [&] {
    for (; scanned < events_.size(); ++scanned) {
      const auto& e = events_[scanned];
      // The predicate runs with the sink's mutex held, so it must not call the sink's own methods.
      if (e.name == name && (!pred || pred(e))) {
        found = e;
        return true;
      }
    }
    return false;
  };
  // The check runs before the first sleep, so an event captured earlier is returned without
  // waiting.
  cv_.wait_for(lock, timeout, check);
  return found;
}

bool CapturingSink::wait_for_count(std::string_view name, std::size_t count,
                                   std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    // The comparison adds 1 or 0. The count starts afresh on each wake-up, and a `count` of 0 is
    // met at once.
    for (const auto& e : events_) n += e.name == name;
    return n >= count;
  });
}

}  // namespace kv::events
