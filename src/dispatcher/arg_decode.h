// Typed reading of command arguments from JSON, with the error texts of the
// JSON reader the frontend has always seen ("invalid type: string \"true\",
// expected a boolean", "missing field `provider_id`", ...).
//
//   auto v = kv::ipc::decode<std::uint64_t>(json(-1));
//   // v.error() == "invalid value: integer `-1`, expected u64"
//
// Enumerations read from their exact, case-sensitive names: specialise
// EnumNames<T>. Records: specialise ArgDecoder<T> with a RecordReader.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"

namespace kv::ipc {

using Json = nlohmann::json;
using DecodeResult = std::string;  // the error text

// "string \"x\"", "integer `5`", "floating point `1.5`", "boolean `true`",
// "null", "sequence", "map".
std::string describe_unexpected(const Json& v);
std::string invalid_type(const Json& v, std::string_view expected);
std::string invalid_value(std::string_view unexpected, std::string_view expected);
// A double the way the JSON reader prints it ("1.0", "1.5", "1e20").
std::string format_float(double d);

template <class T, class Enable = void>
struct ArgDecoder;  // static Result<T, std::string> decode(const Json&);

template <class T>
Result<T, std::string> decode(const Json& v) {
  return ArgDecoder<T>::decode(v);
}

template <>
struct ArgDecoder<bool> {
  static Result<bool, std::string> decode(const Json& v);
};
template <>
struct ArgDecoder<std::string> {
  static Result<std::string, std::string> decode(const Json& v);
};
template <>
struct ArgDecoder<std::uint64_t> {
  static Result<std::uint64_t, std::string> decode(const Json& v);
};
template <>
struct ArgDecoder<std::uint32_t> {
  static Result<std::uint32_t, std::string> decode(const Json& v);
};
template <>
struct ArgDecoder<std::int64_t> {
  static Result<std::int64_t, std::string> decode(const Json& v);
};
template <>
struct ArgDecoder<double> {
  static Result<double, std::string> decode(const Json& v);
};
// Any JSON value, null included.
template <>
struct ArgDecoder<Json> {
  static Result<Json, std::string> decode(const Json& v) { return v; }
};

// null: none; anything else must decode as T.
template <class T>
struct ArgDecoder<std::optional<T>> {
  static Result<std::optional<T>, std::string> decode(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = ArgDecoder<T>::decode(v);
    if (!r) return Err(std::move(r).error());
    return std::optional<T>(std::move(*r));
  }
};

template <class T>
struct ArgDecoder<std::vector<T>> {
  static Result<std::vector<T>, std::string> decode(const Json& v) {
    if (!v.is_array()) return Err(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto r = ArgDecoder<T>::decode(item);
      if (!r) return Err(std::move(r).error());
      out.push_back(std::move(*r));
    }
    return out;
  }
};

// Unit enumerations: specialise with
//   static constexpr std::array<std::pair<std::string_view, T>, N> entries{...};
template <class T>
struct EnumNames;

template <class T>
concept NamedEnum = requires {
  EnumNames<T>::entries;
};

std::string unknown_variant(std::string_view name, const std::vector<std::string_view>& expected);

template <NamedEnum T>
std::string_view enum_name(T value) {
  for (const auto& [name, v] : EnumNames<T>::entries)
    if (v == value) return name;
  return {};
}

template <NamedEnum T>
struct ArgDecoder<T> {
  static Result<T, std::string> decode(const Json& v) {
    if (v.is_object()) {
      // The externally tagged form {"name": null} also names a unit variant.
      if (v.size() != 1) return Err(invalid_value("map", "map with a single key"));
      auto it = v.begin();
      auto found = lookup(it.key());
      if (!found) return Err(std::move(found).error());
      if (!it.value().is_null()) return Err(invalid_type(it.value(), "unit variant"));
      return *found;
    }
    if (!v.is_string()) return Err(invalid_type(v, "string or map"));
    return lookup(v.get_ref<const std::string&>());
  }

 private:
  static Result<T, std::string> lookup(const std::string& s) {
    std::vector<std::string_view> names;
    for (const auto& [n, value] : EnumNames<T>::entries) {
      if (n == s) return value;
      names.push_back(n);
    }
    return Err(unknown_variant(s, names));
  }
};

// Reads a JSON object into a record field by field, stopping at the first
// failure (absent optional fields are none; unknown keys are ignored).
//
//   RecordReader r(v, "ModelSelection");
//   r.field("provider_id", out.provider_id);
//   r.field("model_id", out.model_id);
//   if (!r.ok()) return Err(r.error());
class RecordReader {
 public:
  RecordReader(const Json& v, std::string_view record_name);
  bool ok() const { return !error_; }
  const std::string& error() const { return *error_; }
  const Json& json() const { return v_; }

  template <class T>
  RecordReader& field(std::string_view key, T& out) {
    if (error_) return *this;
    auto it = v_.find(std::string(key));
    if (it == v_.end()) {
      if constexpr (IsOptional<T>::value) {
        out.reset();
      } else {
        error_ = "missing field `" + std::string(key) + "`";
      }
      return *this;
    }
    auto r = ArgDecoder<T>::decode(*it);
    if (!r) {
      error_ = std::move(r).error();
    } else {
      out = std::move(*r);
    }
    return *this;
  }

  void fail(std::string error) {
    if (!error_) error_ = std::move(error);
  }

 private:
  template <class T>
  struct IsOptional : std::false_type {};
  template <class T>
  struct IsOptional<std::optional<T>> : std::true_type {};

  const Json& v_;
  std::optional<std::string> error_;
};

}  // namespace kv::ipc
