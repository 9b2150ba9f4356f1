// Stored transcripts and dispatcher calls shared by the AI document tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "history/repository.h"
#include "support/test_core.h"

namespace kv::ai_content::fixtures {

inline std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// One segment per text, speakers alternating 1, 2 so that none merge.
inline void store_transcript(kv::testing::TestCore& t, const std::string& id,
                             const std::vector<std::string>& texts) {
  history::TranscriptionResult r;
  r.task_id = id;
  r.file_path = "/media/" + id + ".wav";
  r.file_name = id + ".wav";
  r.completed_at_ms = 1000;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    history::TranscriptSegment s;
    s.id = id + "-s" + std::to_string(i);
    s.start_ms = i * 1000;
    s.end_ms = s.start_ms + 1000;
    s.speaker = static_cast<std::uint8_t>(1 + i % 2);
    s.text = texts[i];
    r.segments.push_back(std::move(s));
  }
  ASSERT_TRUE(t.core->runtime().block_on(t.core->history()->save_result(std::move(r))).ok());
}

// A command's answer; fails the test unless it resolved.
inline nlohmann::json answer_of(kv::testing::TestCore& t, const char* command,
                                nlohmann::json args) {
  using namespace std::chrono_literals;
  auto out = t.core->invoke(command, std::move(args), 60s);
  EXPECT_TRUE(out.answered && out.resolved) << command << ": " << out.value.dump();
  return nlohmann::json::parse(out.value.dump());
}

// A refused command's code; it must answer only "code" and "message".
inline std::string refusal_of(kv::testing::TestCore& t, const char* command, nlohmann::json args) {
  using namespace std::chrono_literals;
  auto out = t.core->invoke(command, std::move(args), 60s);
  EXPECT_TRUE(out.rejected()) << command << ": " << out.value.dump();
  if (out.rejected()) {
    EXPECT_EQ(out.value.size(), 2u) << "only code and message";
  }
  return out.code();
}

}  // namespace kv::ai_content::fixtures
