// A started headless core over a real SQLite file in a temporary folder, with
// helpers to store results and to look at the tables directly.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/pool.h"
#include "history/repository.h"
#include "support/test_core.h"

namespace kv::history::testing {

// One segment per text, ids "<task>-s<i>", 1 s each.
inline TranscriptionResult make_result(const std::string& task_id,
                                       const std::vector<std::string>& texts = {},
                                       std::uint64_t completed_at_ms = 1000) {
  TranscriptionResult r;
  r.task_id = task_id;
  r.file_path = "/media/" + task_id + ".wav";
  r.file_name = task_id + ".wav";
  r.file_kind = FileKind::Audio;
  r.file_size = 1234;
  // The subtraction is unsigned, so a completion time below 500 would wrap to a huge creation
  // time. The default of 1000 gives 500.
  r.created_at_ms = completed_at_ms - 500;
  r.completed_at_ms = completed_at_ms;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    TranscriptSegment s;
    s.id = task_id + "-s" + std::to_string(i);
    // Segments touch without gaps: index 2 runs from 2000 to 3000 ms.
    s.start_ms = i * 1000;
    s.end_ms = i * 1000 + 1000;
    s.text = texts[i];
    r.segments.push_back(std::move(s));
  }
  return r;
}

// gtest builds a new fixture object for each test, so each test gets its own TestCore.
class HistoryTest : public ::testing::Test {
 protected:
  kv::testing::TestCore t;

  HistoryRepository& repo() { return *t.core->history(); }

  template <class T>
  T run(Task<T> task) {
    // Blocks the test thread until the task has finished, so a later statement sees its result.
    return t.core->runtime().block_on(std::move(task));
  }

  void save(TranscriptionResult r) {
    auto s = run(repo().save_result(std::move(r)));
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(s.ok()) << s.error().debug();
  }

  InvokeOutcome call(std::string_view command, nlohmann::json args = nlohmann::json::object()) {
    auto out = t.core->invoke(command, std::move(args));
    // Checks that an answer came, not that it was a success: a refusal passes too, so callers look
    // at `resolved` or the code themselves.
    EXPECT_TRUE(out.answered) << command;
    return out;
  }

  TranscriptionResult stored(const std::string& task_id) {
    auto r = run(repo().get_result(task_id));
    EXPECT_TRUE(r.ok() && r->has_value()) << task_id;
    // ASSERT cannot be used in a function that returns a value, so a missing row gives an empty
    // result instead of a bad dereference.
    return r.ok() && r->has_value() ? **r : TranscriptionResult{};
  }

  // Runs SQL that takes no values on one pooled connection.
  void sql(const std::string& text) {
    auto r = t.core->database().run_blocking(
        [&](db::Connection& c) -> db::DbResult<> { return c.execute_script(text); });
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().text();
  }

  std::int64_t scalar(const std::string& text) {
    auto r = t.core->database().run_blocking([&](db::Connection& c) -> db::DbResult<std::int64_t> {
      auto v = c.query_int64(text);
      if (!v) return std::move(v).error();
      // -1 stands for an empty value here and for a failed query below; only the failure also
      // fails the test.
      return v->value_or(-1);
    });
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? *r : -1;
  }
};

}  // namespace kv::history::testing
