// The instruction sets the two sides of a comparison with a reference program
// compute with, printed beside each ratio: a figure from an AVX2 processor and
// one from an AVX-512 processor are not the same comparison.
//   library    the CPU variant the speech library chose at start, from its
//              start-up line ("backends initialised: cpu (variant haswell:
//              AVX2 FMA F16C); ...")
//   reference  what -march=native, which whisper.cpp's and llama.cpp's own
//              builds compile ggml's CPU back-end with (GGML_NATIVE), means to
//              the compiler here ("znver3: AVX AVX2 FMA F16C BMI2"), and for
//              whisper-cli the features its ggml reports in its system_info
//              line ("... | CPU : SSE3 = 1 | AVX2 = 1 | ... | OPENMP = 1 |")
#pragma once

#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>

#include "base/log.h"

namespace kv::bench {

// "haswell: AVX2 FMA F16C", or "unknown" when the library logged no such line.
inline std::string library_cpu_variant(const kv::log::CaptureSink& sink) {
  constexpr std::string_view kKey = "cpu (variant ";
  for (const auto& record : sink.matching(kKey)) {
    const std::string& m = record.message;
    const auto start = m.find(kKey) + kKey.size();
    const auto end = m.find(')', start);
    if (end != std::string::npos) return m.substr(start, end - start);
  }
  return "unknown";
}

// The CPU features a reference's ggml reports as compiled in ("SSE3 AVX2 FMA
// ..."), build options such as OPENMP and REPACK left out; "unknown" when its
// log has no system_info line.
inline std::string reference_cpu_features(const std::string& log) {
  const auto line_at = log.find("system_info:");
  if (line_at == std::string::npos) return "unknown";
  const std::string line = log.substr(line_at, log.find('\n', line_at) - line_at);
  const auto cpu_at = line.find("CPU : ");
  if (cpu_at == std::string::npos) return "unknown";
  // "SSE3 = 1 | SSSE3 = 1 | ... |", up to the next back-end's "NAME : " if any.
  std::istringstream fields(line.substr(cpu_at + 6));
  std::string features;
  for (std::string field; std::getline(fields, field, '|');) {
    if (field.find(" : ") != std::string::npos) break;
    std::istringstream parts(field);
    std::string name, eq, value;
    if (!(parts >> name >> eq >> value) || eq != "=" || value != "1") continue;
    if (name == "OPENMP" || name == "REPACK" || name == "LLAMAFILE" || name == "KLEIDIAI") continue;
    if (!features.empty()) features.append(" ");
    features.append(name);
  }
  return features.empty() ? "unknown" : features;
}

// "znver3: SSE4.2 AVX AVX2 FMA F16C BMI2", the vector extensions ggml's
// kernels test for, from the compiler the reference builds use (cc).
inline std::string native_target() {
  FILE* p = ::popen("cc -march=native -Q --help=target 2>/dev/null", "r");
  if (!p) return "unknown";
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  std::string arch = "unknown", features;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream parts(line);
    std::string option, value;
    if (!(parts >> option >> value)) continue;
    if (option == "-march=") {
      arch = value;
    } else if (value == "[enabled]") {
      static constexpr const char* kShown[] = {
          "sse4.2",   "avx",       "avx2",      "fma",        "f16c",       "bmi2",
          "avxvnni",  "avx512f",   "avx512bw",  "avx512vl",   "avx512dq",   "avx512cd",
          "avx512vnni", "avx512vbmi", "avx512bf16", "amx-int8"};
      for (const char* name : kShown) {
        if (option == std::string("-m") + name) features.append(" ").append(name);
      }
    }
  }
  // Appended, not concatenated: GCC 12 at -O3 warns falsely (-Wrestrict) on
  // a chain of std::string additions.
  std::string target = arch;
  target.append(":").append(features.empty() ? std::string(" none") : features);
  return target;
}

}  // namespace kv::bench
