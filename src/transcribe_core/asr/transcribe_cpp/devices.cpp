/*
 * Turns the speech library's C device records into owned C++ values and chooses among them.
 * read_device_info copies one record, enumerate_devices calls it for each index below the
 * library's count and keeps those that succeed, and pick_vulkan_gpu then works on that list
 * without calling the library. The strings are copied, but the handle stays the library's own
 * pointer. base_version is separate text handling that reduces a version to its comparable part.
 */
#include "transcribe_core/asr/transcribe_cpp/devices.h"

namespace kv::transcribe_cpp {

DeviceKind device_kind_from_code(std::int32_t code) {
  switch (code) {
    case TRANSCRIBE_DEVICE_CPU:
      return DeviceKind::Cpu;
    case TRANSCRIBE_DEVICE_GPU:
      return DeviceKind::Gpu;
    case TRANSCRIBE_DEVICE_IGPU:
      return DeviceKind::Igpu;
    case TRANSCRIBE_DEVICE_ACCEL:
      return DeviceKind::Accel;
    default:
      return DeviceKind::Unknown;
  }
}

std::string_view device_kind_name(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::Cpu:
      return "Cpu";
    case DeviceKind::Gpu:
      return "Gpu";
    case DeviceKind::Igpu:
      return "Igpu";
    case DeviceKind::Accel:
      return "Accel";
    default:
      return "Unknown";
  }
}

std::optional<TranscribeDeviceInfo> read_device_info(const TranscribeApi& api,
                                                     transcribe_device* device) {
  if (!device) return std::nullopt;
  // The record starts uninitialised, so device_info_init must fill it before device_get_info sees
  // it.
  transcribe_device_info raw;
  api.device_info_init(&raw);
  if (api.device_get_info(device, &raw) != TRANSCRIBE_OK) return std::nullopt;
  TranscribeDeviceInfo info;
  // Building a std::string from a null pointer is undefined, so an absent text becomes an empty
  // string.
  info.name = raw.name ? raw.name : "";
  info.description = raw.description ? raw.description : "";
  info.backend = raw.backend ? raw.backend : "";
  info.memory_bytes = raw.memory_total;
  info.kind = device_kind_from_code(raw.kind);
  info.handle = device;
  return info;
}

std::vector<TranscribeDeviceInfo> enumerate_devices(const TranscribeApi& api) {
  std::vector<TranscribeDeviceInfo> out;
  const std::size_t count = api.device_count();
  for (std::size_t i = 0; i < count; ++i) {
    if (auto info = read_device_info(api, api.device_get(i))) out.push_back(std::move(*info));
  }
  return out;
}

std::optional<TranscribeDeviceInfo> pick_vulkan_gpu(std::span<const TranscribeDeviceInfo> devices) {
  // Points into the caller's span while the loop runs; the winner is copied on return, so the
  // result does not depend on the span's lifetime.
  const TranscribeDeviceInfo* best = nullptr;
  for (const auto& d : devices) {
    if (d.backend != "vulkan" || d.memory_bytes == 0 || d.kind != DeviceKind::Gpu) continue;
    if (!best || d.memory_bytes >= best->memory_bytes) best = &d;
  }
  if (!best) return std::nullopt;
  return *best;
}

std::string base_version(std::string_view version) {
  std::size_t n = 0;
  while (n < version.size() && ((version[n] >= '0' && version[n] <= '9') || version[n] == '.')) ++n;
  // Removes dots left at the end of the run: "0.4.-dev" gives "0.4." above and "0.4" here.
  std::string out(version.substr(0, n));
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

}  // namespace kv::transcribe_cpp
