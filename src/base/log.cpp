#include "base/log.h"

namespace kv::log {

namespace {
std::mutex g_sink_mu;
std::shared_ptr<Sink> g_sink;
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

void set_max_level(Level level) {
  detail::max_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

void set_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(g_sink_mu);
  g_sink = std::move(sink);
}

std::shared_ptr<Sink> current_sink() {
  std::lock_guard lock(g_sink_mu);
  return g_sink;
}

namespace {
// The bytes of a control character (C0, DEL, or a C1 as its two UTF-8 bytes) at s[i]; 0 for none.
std::size_t control_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x20 || c == 0x7f) return 1;
  if (c == 0xC2 && i + 1 < s.size()) {
    const auto d = static_cast<unsigned char>(s[i + 1]);
    if (d >= 0x80 && d <= 0x9F) return 2;
  }
  return 0;
}

bool holds_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (control_at(s, i) != 0) return true;
  return false;
}

// Each byte of a control character as \xNN, as escaped_path writes them.
std::string escape_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = control_at(s, i);
    if (n == 0) {
      out.push_back(s[i++]);
      continue;
    }
    for (std::size_t k = 0; k < n; ++k)
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i + k]));
    i += n;
  }
  return out;
}

// The end of `s`'s first `limit` bytes, moved back off a UTF-8 sequence's
// middle (at most three continuation bytes).
std::size_t boundary_before(std::string_view s, std::size_t limit) {
  std::size_t end = limit;
  for (int i = 0; i < 3 && end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80; ++i)
    --end;
  return end;
}
}  // namespace

std::string cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit && !holds_control(text)) return std::string(text);
  // Escaping only lengthens: what fits is within the first `limit` bytes.
  const std::size_t taken = text.size() <= limit ? text.size() : boundary_before(text, limit);
  std::string shown = escape_controls(text.substr(0, taken));
  if (text.size() <= limit && shown.size() <= limit) return shown;
  if (shown.size() > limit) {
    std::size_t end = boundary_before(shown, limit);
    // Nor through the middle of an escape ("\xNN" is four bytes).
    for (std::size_t back = 1; back <= 3 && back <= end; ++back)
      if (shown[end - back] == '\\') {
        end -= back;
        break;
      }
    shown.resize(end);
  }
  return fmt::format("{}\u2026[{} bytes]", shown, text.size());
}

void write(Level level, std::string_view target, std::string_view message) {
  auto sink = current_sink();
  if (!sink) return;
  // One record is one line, whichever door its text came in by: a line break
  // (or any control character) in it is written escaped, as by cut().
  const bool escape_target = holds_control(target);
  if (message.size() > kMessageLimit || escape_target || holds_control(message))
    sink->write(level, escape_target ? escape_controls(target) : std::string(target),
                cut(message, kMessageLimit));
  else
    sink->write(level, target, message);
}

void CaptureSink::write(Level level, std::string_view target, std::string_view message) {
  std::lock_guard lock(mu_);
  records_.push_back({level, std::string(target), std::string(message)});
}

std::vector<CaptureSink::Record> CaptureSink::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<CaptureSink::Record> CaptureSink::matching(std::string_view needle) const {
  std::lock_guard lock(mu_);
  std::vector<Record> out;
  for (const auto& r : records_)
    if (r.message.find(needle) != std::string::npos) out.push_back(r);
  return out;
}

void CaptureSink::clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

ScopedCapture::ScopedCapture()
    : sink_(std::make_shared<CaptureSink>()), previous_(current_sink()) {
  set_sink(sink_);
}

ScopedCapture::~ScopedCapture() { set_sink(previous_); }

}  // namespace kv::log
