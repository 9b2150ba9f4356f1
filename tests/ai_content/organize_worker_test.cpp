// The organise run with a scripted chat provider over a real database with
// stored transcripts: rounds, resume, the save, the classification and the
// supervisor's record of the end.
#include "ai_content/service/organize_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

#include "ai_content/ai_content_fixtures.h"
#include "ai_content/organize/organize_texts.h"
#include "base/log.h"
#include "base/utf8_text.h"
#include "history/repository.h"
#include "support/test_core.h"

namespace kv::ai_content {
namespace {

// A script entry that makes the provider throw instead of returning. With it a scripted call can
// end in three ways: an answer, a returned CodedError, or an exception that leaves the coroutine.
struct Throw {};
using Script = std::variant<ChatOutput, CodedError, Throw>;

// Answers each call with the next scripted reply, streaming its text to the
// sink in two pieces; records what it was sent.
struct ScriptedChat {
  // Guards the script while a call is being recorded and its reply taken. Tests read `calls`
  // without it only once run() has returned, when no call is in flight.
  std::mutex mu;
  std::deque<Script> replies;
  std::vector<std::vector<ChatMessage>> calls;
  std::vector<std::uint8_t> purposes;
  std::string fingerprint = "fp-1";
  // When set, the next call removes this transcript from `history` before it answers.
  std::optional<std::string> delete_before_answer;
  // Dereferenced as soon as delete_before_answer is set, so a test that sets one must set the
  // other.
  std::shared_ptr<history::HistoryRepository> history;

  std::size_t call_count() {
    std::lock_guard lock(mu);
    return calls.size();
  }
};

// A thin handle on the shared script. The service factory makes a new provider whenever it is
// asked, so the replies, recorded calls and fingerprint live in ScriptedChat, where they outlast
// the provider and can be inspected or refilled between runs.
class ScriptedProvider final : public ChatProvider {
 public:
  explicit ScriptedProvider(std::shared_ptr<ScriptedChat> chat) : chat_(std::move(chat)) {}
  std::string fingerprint() const override { return chat_->fingerprint; }
  Task<Result<ChatOutput>> stream_chat(std::vector<ChatMessage> messages, std::uint8_t purpose,
                                       const ChatSink& sink) override {
    // With no reply left, the call still succeeds, with an empty text from model "m"; an exhausted
    // script is not an error.
    Script next = ChatOutput{"", "m", {}, {}};
    std::optional<std::string> remove;
    {
      // The lock covers only the bookkeeping and ends before the co_await below: a coroutine may
      // resume on another thread, and a mutex has to be unlocked by the thread that locked it.
      std::lock_guard lock(chat_->mu);
      remove = std::exchange(chat_->delete_before_answer, std::nullopt);
      // Recorded before the reply is looked at, so calls that fail or throw count too. The
      // timed-out fourth call of the resume test is therefore found at calls[3].
      chat_->calls.push_back(messages);
      chat_->purposes.push_back(purpose);
      if (!chat_->replies.empty()) {
        next = std::move(chat_->replies.front());
        chat_->replies.pop_front();
      }
    }
    if (remove) {
      // The deletion is awaited before the answer goes out, so the transcript is already gone when
      // the run tries to save.
      Status removed = co_await chat_->history->delete_result(*remove);
      if (!removed.ok()) co_return removed.error();
    }
    if (std::holds_alternative<Throw>(next)) throw std::runtime_error("provider bug");
    if (auto* e = std::get_if<CodedError>(&next)) co_return *e;
    ChatOutput out = std::get<ChatOutput>(next);
    sink({DeltaKind::Thinking, "想"});
    // The split is by bytes and may fall inside a character: "# 文档" is 8 bytes, so the first piece
    // ends after the second byte of 文. A one-byte text gives half = 0 and goes out whole as the
    // second piece; an empty text sends no Text delta at all.
    const std::size_t half = out.text.size() / 2;
    if (half) sink({DeltaKind::Text, std::string_view(out.text).substr(0, half)});
    if (out.text.size() > half) sink({DeltaKind::Text, std::string_view(out.text).substr(half)});
    co_return out;
  }

 private:
  std::shared_ptr<ScriptedChat> chat_;
};

// The last two fields are the provider's id and display name; the display name is what ends up in
// byok_provider_name.
ChatOutput said(std::string text, std::string model = "m") {
  return {std::move(text), std::move(model), "prov", "Provider"};
}

using fixtures::repeat;

class OrganizeWorkerTest : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse. The service takes its history and
  // database from the core and its callbacks use `chat` and `notified`, so all three must be
  // declared before it.
  kv::testing::TestCore t;
  std::shared_ptr<ScriptedChat> chat = std::make_shared<ScriptedChat>();
  // Atomic because the service may call back from a runtime thread while the test's own thread
  // reads it.
  std::atomic<int> notified{0};
  std::shared_ptr<AiContentService> service =
      std::make_shared<AiContentService>(AiContentServiceParts{
          t.core->history(), t.core->database(),
          [c = chat](ResolvedSelection) -> Task<Result<std::unique_ptr<ChatProvider>>> {
            return make_provider(c);
          },
          [this](const std::string&) { ++notified; }});
  // Captures for the whole test, so a count covers every run made so far and not just the latest
  // one.
  log::ScopedCapture logs;
  const ResolvedSelection byok = ByokSelection{"prov", "model-a"};

  // The coroutine takes the script as a parameter, which is kept in its frame. Were the factory
  // lambda itself the coroutine, its capture would belong to the lambda object and could be gone
  // by the time the task runs.
  static Task<Result<std::unique_ptr<ChatProvider>>> make_provider(
      std::shared_ptr<ScriptedChat> c) {
    co_return std::unique_ptr<ChatProvider>(std::make_unique<ScriptedProvider>(std::move(c)));
  }

  // Blocks until the task has finished, which is why tests can look at the script and the database
  // right afterwards.
  template <class T>
  T run(Task<T> task) {
    return t.core->runtime().block_on(std::move(task));
  }

  void add_transcript(const std::string& id, const std::vector<std::string>& texts) {
    fixtures::store_transcript(t, id, texts);
  }

  // Runs the worker without the supervisor, so the test sees the WorkerOutcome itself: the failure
  // and the job to resume from. Each call gets its own live state.
  WorkerOutcome organise(const std::string& id, std::optional<OrganizeJob> saved = std::nullopt,
                         ResolvedSelection selection = ByokSelection{"prov", "model-a"}) {
    return run(organize_and_classify(id, std::move(selection), "说话人", std::move(saved), service,
                                     std::make_shared<SharedLiveGeneration>()));
  }

  // Gives the first column of the first row as text, so count(*) comes back as "0". A missing row
  // and an SQL NULL both give nullopt; a check that must tell them apart needs a second query on
  // the same row.
  std::optional<std::string> column(const std::string& sql) {
    auto r = t.core->database().run_blocking(
        [&](db::Connection& c) -> db::DbResult<std::optional<std::string>> {
          auto st = c.prepare(sql);
          if (!st) return std::move(st).error();
          auto row = st->step();
          if (!row) return std::move(row).error();
          if (!*row) return std::optional<std::string>{};
          return st->opt_text(0);
        });
    EXPECT_TRUE(r.ok()) << sql;
    return r.ok() ? *r : std::nullopt;
  }
  std::size_t log_count(std::string_view needle) { return logs->matching(needle).size(); }
};

const std::string kOutlineOfFour =
    R"({"sections":[{"title":"一","start":1,"end":2},{"title":"二","start":3,"end":4}]})";

// 12,000 characters in total: accepted as input, but enough to be organised by outline and
// sections instead of in one round. With kOutlineOfFour each section takes two rounds, hence the
// section total of 4 in the tests below.
std::vector<std::string> four_heavy_lines() {
  return {repeat("字", 3000), repeat("文", 3000), repeat("字", 3000), repeat("文", 3000)};
}

TEST_F(OrganizeWorkerTest, OneRoundThenTheClassificationIsStoredWithTheWholeDialogue) {
  add_transcript("t1", {"你好", "world"});
  chat->replies = {said("# 文档"), said(R"({"reason":"会","scene":"meeting"})")};
  WorkerOutcome out = organise("t1");
  ASSERT_FALSE(out.failure) << out.failure->debug();
  ASSERT_EQ(chat->calls.size(), 2u);
  EXPECT_EQ(chat->purposes, (std::vector<std::uint8_t>{1, 2}));
  // The classification continues the same dialogue: its prompt is the last message, after the
  // organise prompt and the document.
  EXPECT_EQ(chat->calls[1].back().content, std::string(kClassifyPrompt));
  EXPECT_EQ(column("SELECT markdown FROM ai_results WHERE task_id = 't1'"), "# 文档");
  EXPECT_EQ(column("SELECT provider || ' ' || model || ' ' || byok_provider_name FROM ai_results"),
            "byok m Provider");
  EXPECT_EQ(column("SELECT scene FROM ai_results"), "meeting");
  const auto conversation = column("SELECT conversation FROM ai_results");
  ASSERT_TRUE(conversation);
  // The ordered parser keeps the stored key order. The plain one would sort "content" before
  // "role", and both the comparison with dump() and the check of the first key would fail.
  const auto parsed = nlohmann::ordered_json::parse(*conversation);
  ASSERT_EQ(parsed.size(), 4u) << "prompt, document, classification prompt, answer";
  EXPECT_EQ(parsed.dump(), *conversation) << "compact";
  EXPECT_EQ(parsed[0].begin().key(), "role");
  EXPECT_EQ(parsed[0]["role"], "user");
  EXPECT_EQ(parsed[1]["content"], "# 文档");
  EXPECT_EQ(parsed[3]["content"], R"({"reason":"会","scene":"meeting"})");
  EXPECT_EQ(log_count("[ai][service] round_started task_id=t1 progress=Organizing messages=1"), 1u);
  EXPECT_EQ(log_count("[ai][service] classified task_id=t1 scene=meeting"), 1u);
}

// A stored segment written by an older build with bytes that are not UTF-8
// (a recogniser's run cut inside a character) reaches the model as UTF-8,
// U+FFFD in their place, and its document is stored.
TEST_F(OrganizeWorkerTest, ATranscriptHoldingBytesThatAreNotUtf8IsSentWithReplacementCharacters) {
  // The row is stored normally first and its text is then overwritten in SQL, because the bytes
  // are not a valid string. The cast changes the value's type to text without altering the bytes.
  add_transcript("t-bytes", {"placeholder"});
  auto updated = t.core->database().run_blocking([](db::Connection& c) -> db::DbResult<> {
    return c.execute_script(
        "UPDATE transcription_segments SET text = "
        "CAST(X'4D41524B4552E4B820676F6F642074657874' AS TEXT) WHERE task_id = 't-bytes'");
  });
  ASSERT_TRUE(updated.ok());
  chat->replies = {said("# 文档"), said(R"({"reason":"会","scene":"meeting"})")};
  WorkerOutcome out = organise("t-bytes");
  ASSERT_FALSE(out.failure) << out.failure->debug();
  ASSERT_GE(chat->calls.size(), 1u);
  const std::string& prompt = chat->calls[0].back().content;
  // The cut character becomes two replacement characters, and the text after it survives.
  EXPECT_NE(prompt.find("MARKER\uFFFD\uFFFD good text"), std::string::npos) << prompt;
  EXPECT_TRUE(is_valid_utf8(prompt));
  EXPECT_EQ(column("SELECT markdown FROM ai_results WHERE task_id = 't-bytes'"), "# 文档");
}

TEST_F(OrganizeWorkerTest, ATranscriptDeletedDuringTheRoundsFailsTheSaveWithRecordNotFound) {
  add_transcript("t1", {"你好", "world"});
  chat->history = t.core->history();
  chat->delete_before_answer = "t1";
  // The second reply is never taken: the failed save ends the run before the classification.
  chat->replies = {said("# 文档"), said(R"({"reason":"会","scene":"meeting"})")};
  WorkerOutcome out = organise("t1");
  ASSERT_TRUE(out.failure);
  EXPECT_EQ(out.failure->code(), "416001");
  EXPECT_EQ(column("SELECT markdown FROM ai_results WHERE task_id = 't1'"), std::nullopt);
  EXPECT_EQ(chat->call_count(), 1u) << "nothing is classified after the failed save";
}

// Two ways to end without a conversation. An answer with no usable scene is stored as "other",
// while a failed request leaves the scene NULL, so the two remain distinguishable in the row.
TEST_F(OrganizeWorkerTest, OtherAndAFailedClassificationStoreNoConversation) {
  add_transcript("t1", {"a"});
  add_transcript("t2", {"b"});
  chat->replies = {said("# A"), said("我不确定")};
  ASSERT_FALSE(organise("t1").failure);
  EXPECT_EQ(column("SELECT scene FROM ai_results WHERE task_id = 't1'"), "other");
  EXPECT_EQ(column("SELECT conversation FROM ai_results WHERE task_id = 't1'"), std::nullopt);

  // The first run used up both of its replies, so assigning a new list drops nothing.
  chat->replies = {said("# B"), CodedError("417009", "net", "Network")};
  WorkerOutcome out = organise("t2");
  EXPECT_FALSE(out.failure) << "the document was saved: the run succeeded";
  EXPECT_EQ(column("SELECT markdown FROM ai_results WHERE task_id = 't2'"), "# B");
  EXPECT_EQ(column("SELECT scene FROM ai_results WHERE task_id = 't2'"), std::nullopt);
  EXPECT_EQ(log_count("[ai][service] classify_failed task_id=t2 code=417009"), 1u);
}

// A resume needs the saved job to match the current lines, selection and provider. The first half
// interrupts section round 3 and continues it; the second half changes only the model and must
// start over.
TEST_F(OrganizeWorkerTest, AFailedSectionRoundResumesThereUnlessTheModelChanged) {
  add_transcript("t1", four_heavy_lines());
  chat->replies = {said(kOutlineOfFour), said("## 一"), said("续一"),
                   CodedError("417010", "timeout", "Timeout")};
  WorkerOutcome failed = organise("t1");
  ASSERT_TRUE(failed.failure);
  EXPECT_EQ(failed.failure->code(), "417010");
  ASSERT_TRUE(failed.job);
  // Three rounds succeeded but `answers` holds two: it counts the finished section rounds, not the
  // outline.
  EXPECT_EQ(failed.job->answers.size(), 2u);
  // Seven messages: prompt and answer of the outline and of the two finished section rounds make
  // six, and the prompt of round 3 is the seventh.
  EXPECT_EQ(log_count("progress=Section { index: 3, total: 4 } messages=7"), 1u);
  EXPECT_EQ(column("SELECT count(*) FROM ai_results"), "0") << "nothing stored before the save";

  // Same lines, selection and provider: round 3 comes next, with the same history.
  const std::vector<ChatMessage> third_round = chat->calls[3];
  // Cleared so that the indexes below count from the resumed run; the failed request was copied
  // out first.
  chat->calls.clear();
  // Only the last section round reports "m-last", and the classification reports "m" again. The
  // stored model must be "m-last", so it comes from the round that finished the document.
  chat->replies = {said("## 二"), said("续二", "m-last"), said(R"({"scene":"course"})")};
  WorkerOutcome resumed = organise("t1", failed.job);
  ASSERT_FALSE(resumed.failure);
  ASSERT_EQ(chat->calls.size(), 3u);
  EXPECT_EQ(chat->calls[0], third_round);
  EXPECT_EQ(log_count("restart_rounds"), 0u);
  EXPECT_EQ(column("SELECT markdown || '|' || model FROM ai_results"),
            "## 一\n\n续一\n\n## 二\n\n续二|m-last");
  EXPECT_EQ(column("SELECT scene FROM ai_results"), "course");

  // Another model: the saved rounds are dropped.
  chat->calls.clear();
  // The new run starts with the outline round, where this text is not usable. It fails with 416007
  // after a single call, leaving just that first request to inspect.
  chat->replies = {said("not an outline")};
  WorkerOutcome other = organise("t1", resumed.job, ByokSelection{"prov", "model-b"});
  EXPECT_EQ(log_count("[ai][service] restart_rounds task_id=t1"), 1u);
  ASSERT_TRUE(other.failure);
  EXPECT_EQ(other.failure->code(), "416007");
  EXPECT_EQ(chat->calls.size(), 1u);
  EXPECT_EQ(chat->calls[0].size(), 1u) << "begins with the outline round";
}

TEST_F(OrganizeWorkerTest, TheLiveStateShowsFinishedSectionsAndHidesTheOutline) {
  add_transcript("t1", four_heavy_lines());
  auto live = std::make_shared<SharedLiveGeneration>();
  std::vector<LiveGeneration> seen;
  // Snapshots taken from inside the provider's calls, after it streamed.
  struct Peek final : ChatProvider {
    std::shared_ptr<SharedLiveGeneration> live;
    std::vector<LiveGeneration>* seen;
    // Needs one entry for each call, since front() on an empty deque is undefined: one outline,
    // four section rounds and one classification make six.
    std::deque<std::string> answers;
    std::string fingerprint() const override { return "fp"; }
    Task<Result<ChatOutput>> stream_chat(std::vector<ChatMessage>, std::uint8_t,
                                         const ChatSink& sink) override {
      std::string text = answers.front();
      answers.pop_front();
      sink({DeltaKind::Thinking, "思"});
      sink({DeltaKind::Text, text});
      // Taken after the deltas but before the answer is returned, so the snapshot shows the round
      // while it is still in progress.
      seen->push_back(live->snapshot());
      co_return ChatOutput{text, "m", {}, {}};
    }
  };
  auto peek = std::make_shared<Peek>();
  peek->live = live;
  peek->seen = &seen;
  peek->answers = {kOutlineOfFour, "S1", "S2", "S3", "S4", R"({"scene":"other"})"};
  auto svc = std::make_shared<AiContentService>(AiContentServiceParts{
      t.core->history(),
      t.core->database(),
      [peek](ResolvedSelection) -> Task<Result<std::unique_ptr<ChatProvider>>> {
        // The factory has to give up a unique_ptr, but the test keeps hold of Peek to fill it.
        // Borrow is the owned object and forwards each call to the shared one.
        struct Borrow final : ChatProvider {
          std::shared_ptr<Peek> p;
          std::string fingerprint() const override { return p->fingerprint(); }
          Task<Result<ChatOutput>> stream_chat(std::vector<ChatMessage> m, std::uint8_t u,
                                               const ChatSink& s) override {
            return p->stream_chat(std::move(m), u, s);
          }
        };
        auto b = std::make_unique<Borrow>();
        b->p = peek;
        // The provider is moved in as a parameter and so lives in the coroutine frame. The lambda
        // is a temporary and captures nothing, so its destruction does not matter to the task.
        return [](std::unique_ptr<ChatProvider> p) -> Task<Result<std::unique_ptr<ChatProvider>>> {
          co_return std::move(p);
        }(std::move(b));
      },
      {}});
  // The worker gets the same live object that Peek reads from; with a separate one the snapshots
  // would stay empty.
  auto out = run(organize_and_classify("t1", byok, "说话人", std::nullopt, svc, live));
  ASSERT_FALSE(out.failure) << out.failure->debug();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].progress, GenerationProgress{GenerationProgress::Stage::Outlining});
  EXPECT_EQ(seen[0].draft, "") << "the outline answer is not shown";
  EXPECT_EQ(seen[0].thinking, "思");
  EXPECT_EQ(seen[1].draft, "S1");
  // Index 0 is the outline, so seen[n] belongs to section round n. In round 3 the draft is the two
  // finished answers plus the text still streaming, joined by blank lines.
  EXPECT_EQ(seen[3].progress, GenerationProgress::section(3, 4));
  EXPECT_EQ(seen[3].draft, "S1\n\nS2\n\nS3");
  EXPECT_EQ(seen[5].progress, GenerationProgress{GenerationProgress::Stage::Classifying});
  EXPECT_EQ(seen[5].draft, "S1\n\nS2\n\nS3\n\nS4") << "the finished document, answer hidden";
}

// Each case fails while the transcript is being read and checked, before the provider is asked
// anything. The saved job must come back so that an attempt which got nowhere does not cost the
// rounds already finished.
TEST_F(OrganizeWorkerTest, EarlyFailuresKeepTheSavedJobAndStoreNothing) {
  // Lines holding nothing but white space count as an empty source, although two segments are
  // stored.
  add_transcript("blank", {" ", "\n"});
  add_transcript("long", {repeat("字", 30001)});
  // Its single line occurs in none of the transcripts, so finding it in the outcome shows that the
  // job was passed through and not rebuilt.
  OrganizeJob saved = new_organize_job({"x"}, "p", "m", "f");
  const struct {
    std::string task;
    std::string code;
  } cases[] = {{"missing", "416001"}, {"blank", "416003"}, {"long", "416004"}};
  for (const auto& c : cases) {
    WorkerOutcome out = organise(c.task, saved);
    ASSERT_TRUE(out.failure) << c.task;
    EXPECT_EQ(out.failure->code(), c.code) << c.task;
    ASSERT_TRUE(out.job) << c.task;
    EXPECT_EQ(out.job->lines, saved.lines) << "handed back unchanged";
  }
  EXPECT_EQ(chat->call_count(), 0u) << "no request before the lines are known";
  EXPECT_EQ(column("SELECT count(*) FROM ai_results"), "0");
}

TEST_F(OrganizeWorkerTest, TheSupervisorRecordsFailuresAndAnEscapedExceptionIsInterrupted) {
  add_transcript("t1", {"a"});
  auto& entries = service->organize_entries();
  // operator[] creates the entry the supervisor will update, marked as running the way an active
  // generation is.
  entries["t1"].running = true;
  chat->replies = {Throw{}};
  // The selection goes in twice: as strings for the supervisor's log and as `byok` for the worker.
  // Both must name the same provider and model.
  run(run_ai_generation(
      "t1", "prov", "model-a", std::chrono::steady_clock::now(),
      organize_and_classify("t1", byok, "S", std::nullopt, service, entries["t1"].live), service));
  // Checked before the lines below, because operator[] would insert an empty entry if the
  // supervisor had removed it.
  ASSERT_EQ(entries.count("t1"), 1u);
  EXPECT_FALSE(entries["t1"].running);
  ASSERT_TRUE(entries["t1"].error);
  EXPECT_EQ(entries["t1"].error->code, "416010");
  EXPECT_FALSE(entries["t1"].saved_job) << "nothing to resume after an exception";
  EXPECT_EQ(log_count("[ai][service] failed task_id=t1 provider_id=prov model=model-a elapsed_ms="),
            1u);
  EXPECT_EQ(log_count(" code=416010"), 1u);

  // "{}" names no scene, yet the run still counts as completed, since the document was saved.
  chat->replies = {said("# ok"), said("{}")};
  // Read after the failed run, so that run's notifications cannot satisfy the check further down.
  const int before = notified;
  run(run_ai_generation(
      "t1", "prov", "model-a", std::chrono::steady_clock::now(),
      organize_and_classify("t1", byok, "S", std::nullopt, service, entries["t1"].live), service));
  EXPECT_EQ(entries.count("t1"), 0u) << "a success removes the entry";
  EXPECT_GT(notified, before);
  EXPECT_EQ(
      log_count("[ai][service] completed task_id=t1 provider_id=prov model=model-a elapsed_ms="),
      1u);
}

// An official selection needs both the vendor's provider id and one of its two model names. Any
// other non-empty pair is taken as a configured provider, without checking that it exists.
TEST(ModelSelections, TheVendorsTwoModelsAndConfiguredProviders) {
  auto official = resolve_selection({"kestrovale", "deepseek-pro"});
  ASSERT_TRUE(official);
  EXPECT_TRUE(std::get<OfficialSelection>(*official).pro);
  EXPECT_FALSE(
      std::get<OfficialSelection>(*resolve_selection({"kestrovale", "deepseek-flash"})).pro);
  // An unknown model under the vendor's id is refused; it does not fall back to a configured
  // provider of that name.
  EXPECT_EQ(resolve_selection({"kestrovale", "gpt-4o"}).error(), AiContentError::InvalidSelection);
  EXPECT_EQ(resolve_selection({"", "m"}).error(), AiContentError::InvalidSelection);
  EXPECT_EQ(resolve_selection({"p", ""}).error(), AiContentError::InvalidSelection);
  // Same length as the vendor's id and different only in the last letter, so comparing lengths or
  // a prefix would wrongly make this official.
  auto same_length = resolve_selection({"kestrovalf", "deepseek-pro"});
  ASSERT_TRUE(same_length);
  EXPECT_EQ(std::get<ByokSelection>(*same_length).provider_id, "kestrovalf");
  // Turning a selection back into strings gives the pair it was resolved from, for both kinds.
  EXPECT_EQ(selection_strings(*official),
            (std::pair<std::string, std::string>{"kestrovale", "deepseek-pro"}));
  EXPECT_EQ(selection_strings(*same_length),
            (std::pair<std::string, std::string>{"kestrovalf", "deepseek-pro"}));
}

}  // namespace
}  // namespace kv::ai_content
