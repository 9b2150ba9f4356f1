/*
 * Turns JSON values into C++ scalars and words the message when a value does not fit. A decoder
 * tests the JSON kind first; a wrong kind is reported through invalid_type, which describes the
 * value that was found. The integer decoders then test the range and report a misfit through
 * invalid_value. The functions share no state; RecordReader alone keeps some, an error that its
 * constructor may set and that its field reads check before doing anything.
 */
#include "dispatcher/arg_decode.h"

#include <fmt/core.h>

#include <cmath>
#include <limits>

#include "base/debug_quoted.h"

namespace kv::ipc {

// Rebuilds the text from the significant digits and kk, the position of the decimal point. Plain
// notation covers kk from -4 to 16, an exponent the rest: 1e15 has kk 16 and is written out with
// ".0", 1e16 has kk 17 and becomes "1e16"; 0.00001 has kk -4 and stays plain, 0.000001 has kk -5
// and becomes "1e-6".
std::string format_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", d);
  std::string sign;
  if (!s.empty() && s[0] == '-') {
    sign = "-";
    s.erase(0, 1);
  }
  // Split the shortest form into its digits and a decimal exponent.
  int exp10 = 0;
  if (auto e = s.find('e'); e != std::string::npos) {
    // std::stoi takes the sign and the padding zero that fmt writes: "+20" gives 20, "-05" gives
    // -5.
    exp10 = std::stoi(s.substr(e + 1));
    s.erase(e);
  }
  std::string digits;
  int point = -1;
  for (char c : s) {
    if (c == '.') {
      point = static_cast<int>(digits.size());
    } else {
      digits.push_back(c);
    }
  }
  // Without a '.' the point stands after the last digit, as in "15" or "1e+20".
  if (point < 0) point = static_cast<int>(digits.size());
  std::size_t lead = digits.find_first_not_of('0');
  // Only zeros: the sign is kept, so negative zero prints as "-0.0".
  if (lead == std::string::npos) return sign + "0.0";
  digits.erase(0, lead);
  // Dropping leading zeros moves the point left by as many places: 0.05 has digits 005 and point
  // 1, then 5 and point -1. Trailing zeros can go without this, as the point is counted from the
  // front.
  point -= static_cast<int>(lead);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int length = static_cast<int>(digits.size());
  const int kk = point + exp10;  // the position of the decimal point
  // The number of zeros to append before the point; negative when some digits belong after it, as
  // for 1.5 (kk 1, length 2, k -1).
  const int k = kk - length;
  std::string out;
  if (k >= 0 && kk <= 16) {
    out = digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
  } else if (kk > 0 && kk <= 16) {
    out = digits.substr(0, static_cast<std::size_t>(kk)) + "." +
          digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
  } else if (length == 1) {
    out = digits + "e" + std::to_string(kk - 1);
  } else {
    out = digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return sign + out;
}

std::string describe_unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return "floating point `" + format_float(v.get<double>()) + "`";
    case Json::value_t::string:
      return "string " + debug_quoted(v.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    default:
      return "unit value";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(v), expected);
}

std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected, expected);
}

// The wording depends on the number of names, which appear in the order given; three give
// "expected one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view name, const std::vector<std::string_view>& expected) {
  std::string out = fmt::format("unknown variant `{}`, ", name);
  if (expected.empty()) return out + "there are no variants";
  if (expected.size() == 1) return out + fmt::format("expected `{}`", expected[0]);
  if (expected.size() == 2)
    return out + fmt::format("expected `{}` or `{}`", expected[0], expected[1]);
  out += "expected one of ";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", expected[i]);
  }
  return out;
}

Result<bool, std::string> ArgDecoder<bool>::decode(const Json& v) {
  if (!v.is_boolean()) return Err(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Result<std::string, std::string> ArgDecoder<std::string>::decode(const Json& v) {
  if (!v.is_string()) return Err(invalid_type(v, "a string"));
  return v.get<std::string>();
}

namespace {
// U sets the upper limit and `name` is the type's name in the error text. A float is refused even
// when whole: 1.0 gives "invalid type: floating point `1.0`, expected u64".
template <class U>
Result<U, std::string> decode_unsigned(const Json& v, const char* name) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<U>::max()) {
      return Err(invalid_value(fmt::format("integer `{}`", n), name));
    }
    return static_cast<U>(n);
  }
  // is_number_integer() is also true for unsigned values, but those have returned above, so
  // get<std::int64_t>() reads a signed one here.
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    // The sign test must come first: cast to 64 unsigned bits, -1 becomes the largest u64 and
    // would pass the limit test for that type.
    if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<U>::max()) {
      return Err(invalid_value(fmt::format("integer `{}`", n), name));
    }
    return static_cast<U>(n);
  }
  return Err(invalid_type(v, name));
}
}  // namespace

Result<std::uint64_t, std::string> ArgDecoder<std::uint64_t>::decode(const Json& v) {
  return decode_unsigned<std::uint64_t>(v, "u64");
}

Result<std::uint32_t, std::string> ArgDecoder<std::uint32_t>::decode(const Json& v) {
  return decode_unsigned<std::uint32_t>(v, "u32");
}

Result<std::int64_t, std::string> ArgDecoder<std::int64_t>::decode(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    // Values from 9223372036854775808 up do not fit i64 and would turn negative in the cast below.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Err(invalid_value(fmt::format("integer `{}`", n), "i64"));
    }
    return static_cast<std::int64_t>(n);
  }
  return Err(invalid_type(v, "i64"));
}

// Integers are accepted too; beyond 2^53 the conversion may round, so 9007199254740993 reads as
// 9007199254740992.
Result<double, std::string> ArgDecoder<double>::decode(const Json& v) {
  if (v.is_number_float()) return v.get<double>();
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  return Err(invalid_type(v, "f64"));
}

// Keeps a reference to `v`, which must outlive the reader. Setting the error here makes each later
// field() return at once, so a non-object is reported as a wrong type and not as a missing field.
RecordReader::RecordReader(const Json& v, std::string_view record_name) : v_(v) {
  if (!v.is_object()) error_ = invalid_type(v, "struct " + std::string(record_name));
}

}  // namespace kv::ipc
