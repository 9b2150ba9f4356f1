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

std::string cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  // Back off to the start of a UTF-8 sequence (at most three continuation bytes).
  for (int i = 0; i < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++i)
    --end;
  return fmt::format("{}\u2026[{} bytes]", text.substr(0, end), text.size());
}

void write(Level level, std::string_view target, std::string_view message) {
  auto sink = current_sink();
  if (!sink) return;
  if (message.size() > kMessageLimit)
    sink->write(level, target, cut(message, kMessageLimit));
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
