// A server-sent event stream (the HTML Standard's "text/event-stream") read
// from bytes as they arrive: lines end with CR, LF or CRLF (a CRLF split
// between two pieces is one line end), a leading byte-order mark is dropped,
// lines starting with ":" are comments, data lines are joined with LF and an
// event is dispatched at a blank line; an event without data is no event, and
// an unterminated last event is discarded at the end. Unlike a browser, bytes
// that are not UTF-8 fail the stream (a browser would replace them), and one
// event (its data plus the line being read) may hold at most max_event_bytes.
//
//   kv::sse::EventStreamParser parser;
//   auto status = parser.feed(chunk, [&](const kv::sse::Event& e) {
//     handle(e.data);          // views into the parser, valid during the call
//     return true;             // false stops: feed() answers Stopped
//   });
//   if (status == kv::sse::FeedStatus::Failed) report(parser.error());
//
// One parser per stream; not thread-safe. The "retry" field is read and
// ignored (nothing here reconnects).
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "base/os_error.h"

namespace kv::sse {

struct Event {
  std::string_view type;  // the "event" field; empty when the event had none
  std::string_view data;  // the data lines joined by LF
  std::string_view id;    // the last event id seen in the stream so far
};

enum class FeedStatus { More, Stopped, Failed };
enum class StreamError { None, NotUtf8, TooLarge };

class EventStreamParser {
 public:
  static constexpr std::size_t kDefaultMaxEventBytes = std::size_t{64} << 20;

  explicit EventStreamParser(std::size_t max_event_bytes = kDefaultMaxEventBytes)
      : max_event_bytes_(max_event_bytes) {}

  // Reads the next piece of the stream and calls `on_event(const Event&)` for
  // every event it completes, in order; the handler returns false to stop.
  // After Stopped or Failed the parser takes nothing more.
  template <class F>
  FeedStatus feed(std::string_view bytes, F&& on_event);

  StreamError error() const { return error_; }

 private:
  enum class LineResult { Ok, Stop, Fail };

  template <class F>
  LineResult line(std::string_view l, F& on_event);
  FeedStatus fail(StreamError e) {
    error_ = e;
    done_ = true;
    return FeedStatus::Failed;
  }

  std::size_t max_event_bytes_;
  std::string partial_;  // a line not yet ended
  std::string data_;     // the event's data lines, each followed by LF
  std::string type_;
  std::string id_;
  std::size_t bom_matched_ = 0;  // bytes of a leading byte-order mark seen so far
  bool started_ = false;         // past the place of a byte-order mark
  bool after_cr_ = false;        // the last piece ended with a CR line end
  bool done_ = false;
  StreamError error_ = StreamError::None;
};

template <class F>
FeedStatus EventStreamParser::feed(std::string_view bytes, F&& on_event) {
  if (done_) return error_ == StreamError::None ? FeedStatus::Stopped : FeedStatus::Failed;
  if (!started_) {
    // A byte-order mark may come split over pieces; what is not one is content.
    static constexpr char kBom[] = "\xEF\xBB\xBF";
    std::size_t i = 0;
    while (bom_matched_ < 3 && i < bytes.size() && bytes[i] == kBom[bom_matched_]) {
      ++bom_matched_;
      ++i;
    }
    if (bom_matched_ == 3) {
      started_ = true;
      bytes.remove_prefix(i);
    } else if (i == bytes.size()) {
      return FeedStatus::More;  // all of it may still be the mark
    } else {
      started_ = true;
      // A partial mark followed by something else: those bytes were content.
      std::string head(kBom, bom_matched_ - i);
      head.append(bytes);
      bom_matched_ = 3;
      return feed(std::string_view(head), on_event);
    }
  }

  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  if (p == end) return FeedStatus::More;  // an empty piece changes nothing
  if (after_cr_ && *p == '\n') ++p;       // the LF of a split CRLF
  after_cr_ = false;
  // Next CR and LF, found once and reused while lines pass them.
  const char* next_lf = nullptr;
  const char* next_cr = nullptr;
  auto find = [end](const char* from, char c) {
    const void* r = std::memchr(from, c, static_cast<std::size_t>(end - from));
    return r ? static_cast<const char*>(r) : end;
  };
  while (p < end) {
    if (!next_lf || next_lf < p) next_lf = find(p, '\n');
    if (!next_cr || next_cr < p) next_cr = find(p, '\r');
    const char* eol = next_lf < next_cr ? next_lf : next_cr;
    if (eol == end) {
      if (partial_.size() + static_cast<std::size_t>(end - p) + data_.size() > max_event_bytes_)
        return fail(StreamError::TooLarge);
      partial_.append(p, end);
      return FeedStatus::More;
    }
    std::string_view l(p, static_cast<std::size_t>(eol - p));
    const char* next = eol + 1;
    if (*eol == '\r') {
      if (next == end) {
        after_cr_ = true;
      } else if (*next == '\n') {
        ++next;
      }
    }
    LineResult r;
    if (partial_.empty()) {
      r = line(l, on_event);
    } else {
      partial_.append(l);
      std::string whole = std::move(partial_);
      partial_.clear();
      r = line(whole, on_event);
    }
    if (r == LineResult::Fail) return FeedStatus::Failed;
    if (r == LineResult::Stop) {
      done_ = true;
      return FeedStatus::Stopped;
    }
    p = next;
  }
  return FeedStatus::More;
}

template <class F>
EventStreamParser::LineResult EventStreamParser::line(std::string_view l, F& on_event) {
  if (!is_valid_utf8(l)) {
    fail(StreamError::NotUtf8);
    return LineResult::Fail;
  }
  if (l.empty()) {
    if (data_.empty()) {
      type_.clear();
      return LineResult::Ok;
    }
    Event e{type_, std::string_view(data_.data(), data_.size() - 1), id_};
    const bool go_on = on_event(static_cast<const Event&>(e));
    data_.clear();
    type_.clear();
    return go_on ? LineResult::Ok : LineResult::Stop;
  }
  if (l.front() == ':') return LineResult::Ok;
  std::string_view field = l, value;
  if (auto colon = l.find(':'); colon != std::string_view::npos) {
    field = l.substr(0, colon);
    value = l.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    if (data_.size() + value.size() + 1 > max_event_bytes_) {
      fail(StreamError::TooLarge);
      return LineResult::Fail;
    }
    data_.append(value);
    data_.push_back('\n');
  } else if (field == "event") {
    type_.assign(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) id_.assign(value);
  }
  return LineResult::Ok;
}

}  // namespace kv::sse
