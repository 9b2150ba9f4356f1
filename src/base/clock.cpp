/*
 * Reads the wall clock through a replaceable function pointer. A scoped object points it at a
 * process-wide stored value and puts both back when destroyed, so nested scopes must end in
 * reverse order.
 */
#include "base/clock.h"

#include <atomic>
#include <ctime>

namespace kv::clock {

namespace {
using Fn = std::int64_t (*)() noexcept;
std::atomic<std::int64_t> g_fixed_ms{0};
std::int64_t fixed_now() noexcept { return g_fixed_ms.load(std::memory_order_relaxed); }
std::atomic<Fn> g_source{&system_now_ms};
}  // namespace

std::int64_t system_now_ms() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // tv_nsec counts forward even before the epoch: half a second before it is -1 s plus 500000000
  // ns, giving -500.
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::int64_t now_ms() noexcept { return g_source.load(std::memory_order_relaxed)(); }

std::int64_t now_ns() noexcept {
  Fn source = g_source.load(std::memory_order_relaxed);
  // A replaced source has only milliseconds, so its value is scaled up: 5 becomes 5000000.
  if (source != &system_now_ms) return source() * 1000000;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

ScopedFixedClock::ScopedFixedClock(std::int64_t ms)
    : previous_(g_source.load()), previous_value_(g_fixed_ms.load()) {
  g_fixed_ms.store(ms);
  g_source.store(&fixed_now);
}

ScopedFixedClock::~ScopedFixedClock() {
  g_fixed_ms.store(previous_value_);
  g_source.store(previous_);
}

void ScopedFixedClock::set(std::int64_t ms) { g_fixed_ms.store(ms); }
void ScopedFixedClock::advance(std::int64_t ms) { g_fixed_ms.fetch_add(ms); }

}  // namespace kv::clock
