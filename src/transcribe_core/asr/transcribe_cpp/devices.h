// The devices of the speech library and the choice of the GPU to place a model on.
//
//   auto devices = kv::transcribe_cpp::enumerate_devices(lib->api());
//   auto gpu = kv::transcribe_cpp::pick_vulkan_gpu(devices);   // pure
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transcribe_core/asr/transcribe_cpp/transcribe_library.h"

namespace kv::transcribe_cpp {

enum class DeviceKind { Cpu, Gpu, Igpu, Accel, Unknown };

// The library's 32-bit kind code: 0 Cpu, 1 Gpu, 2 Igpu, 3 Accel, else Unknown.
DeviceKind device_kind_from_code(std::int32_t code);
// "Cpu", "Gpu", "Igpu", "Accel", "Unknown".
std::string_view device_kind_name(DeviceKind kind);

struct TranscribeDeviceInfo {
  std::string name;
  std::string description;
  std::string backend;
  std::uint64_t memory_bytes = 0;
  DeviceKind kind = DeviceKind::Unknown;
  transcribe_device* handle = nullptr;  // the library's; valid while it is loaded
};

// Every device the library lists, in its order; an index whose device or
// information cannot be read is skipped.
std::vector<TranscribeDeviceInfo> enumerate_devices(const TranscribeApi& api);
// The information of one device; none when it cannot be read.
std::optional<TranscribeDeviceInfo> read_device_info(const TranscribeApi& api,
                                                     transcribe_device* device);

// The Vulkan device of kind Gpu (integrated ones excluded) with memory above 0
// and the most memory; on equal memory the later one in the list wins.
std::optional<TranscribeDeviceInfo> pick_vulkan_gpu(std::span<const TranscribeDeviceInfo> devices);

// The leading run of ASCII digits and dots with trailing dots removed:
// "0.4.1-rc2" -> "0.4.1", "v0.4" -> "".
std::string base_version(std::string_view version);

}  // namespace kv::transcribe_cpp
