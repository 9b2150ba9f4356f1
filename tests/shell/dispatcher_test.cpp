/*
 * Checks how a command invocation travels from a name and a JSON or byte body to its answer.
 * test_table() registers small handlers, DispatcherTest builds a Dispatcher over them with a
 * Runtime and an AppHandle, and call() invokes one command and blocks until its Responder has
 * fired. Handlers that take a Counter bump it when they run, which lets a test tell a rejection
 * made beforehand from an answer the handler produced. Rejection texts are compared in full, so
 * rewording an argument, state or parse error breaks these tests. The last tests exercise
 * CommandTable, decode and the formatting helpers without a dispatcher.
 */
#include "dispatcher/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/error.h"
#include "runtime/runtime.h"

namespace kv::ipc {

// A unit enumeration and a record as the modules declare them.
enum class Shade { System, Light, Dark };
// The specialization has to be declared before test_table() uses arg<Shade>, or the primary
// template would be picked there.
template <>
struct EnumNames<Shade> {
  // Matching is exact, so "Dark" is refused where "dark" is read. The order of the entries shows
  // in the rejection text, which lists `system`, `light`, `dark`.
  static constexpr std::array<std::pair<std::string_view, Shade>, 3> entries{
      {{"system", Shade::System}, {"light", Shade::Light}, {"dark", Shade::Dark}}};
};

// Two required texts and an optional one: an object without model_id is rejected, while one
// without label decodes.
struct Selection {
  std::string provider_id;
  std::string model_id;
  std::optional<std::string> label;
};
template <>
struct ArgDecoder<Selection> {
  // Each field() call fills one member, and the error is looked at once, after the whole chain.
  // Unknown keys are ignored: the good-arguments test passes an extra "x" and still succeeds.
  static Result<Selection, std::string> decode(const Json& v) {
    Selection s;
    // The name given here ends up in the rejection when the value is not an object, as in
    // "expected struct Selection" for the string "p/m".
    RecordReader r(v, "Selection");
    r.field("provider_id", s.provider_id).field("model_id", s.model_id).field("label", s.label);
    if (!r.ok()) return Err(r.error());
    return s;
  }
};

namespace {

// Atomic because async handlers increment it on a runtime thread while the test thread reads it.
struct Counter {
  std::atomic<int> runs{0};
  std::atomic<int> other{0};
};
// The fixture passes no instance of this type to manage(), so a command asking for it must fail
// before its handler runs.
struct NeverManaged {};

struct Outcome {
  bool resolved = false;
  nlohmann::ordered_json value;
  std::string thread;
};

// Invokes and waits for the single answer.
Outcome call(Dispatcher& d, std::string name, InvokeBody body) {
  // The callback shares ownership of the promise, so an answer arriving after the wait below has
  // given up still finds it alive. A promise takes one value; a second set_value would throw.
  auto p = std::make_shared<std::promise<Outcome>>();
  auto fut = p->get_future();
  d.invoke({std::move(name), std::move(body), Responder([p](Answer a) {
              p->set_value({a.resolved, std::move(a.value), current_thread_name()});
            })});
  // Bounds the wait so that a lost answer fails the test instead of hanging it. ASSERT macros
  // cannot be used in a function that returns a value, hence ADD_FAILURE and a default Outcome,
  // whose resolved is false.
  if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer";
    return {};
  }
  return fut.get();
}
// The default is an empty object, which suits commands that read no keys and also provokes the
// missing-key rejection in others.
Outcome call(Dispatcher& d, std::string name, nlohmann::json args = nlohmann::json::object()) {
  return call(d, std::move(name), InvokeBody::json(std::move(args)));
}

// The descriptors after each handler line up by position with its parameters. The text in arg<> is
// the JSON key and need not match the C++ parameter name: `start` is read from "startMs".
std::shared_ptr<CommandTable> test_table() {
  auto t = std::make_shared<CommandTable>();
  t->sync(
      "set_auto_start_enabled",
      [](bool enabled, Counter& c) {
        ++c.runs;
        return enabled;
      },
      arg<bool>("enabled"), state<Counter>("state"));
  // The same shape as the command above but as a coroutine, so both registration paths can be
  // checked with one kind of argument.
  t->async(
      "set_speaker_diarization_enabled",
      [](bool enabled, Counter& c) -> Task<Result<bool>> {
        ++c.runs;
        co_return enabled;
      },
      arg<bool>("enabled"), state<Counter>("state"));
  // Two decoded arguments let the tests pin which one is reported when both are bad. ordered_json
  // keeps "start" before "text" in the answer.
  t->sync(
      "edit_live_recording_segment",
      [](std::uint64_t start, std::string text, Counter& c) {
        ++c.runs;
        return nlohmann::ordered_json{{"start", start}, {"text", text}};
      },
      arg<std::uint64_t>("startMs"), arg<std::string>("text"), state<Counter>("state"));
  // Parameters taken by value live in the coroutine frame, while Counter is a reference and must
  // outlive the run. app_param() fills the AppHandle and reads no JSON key, so "provider" is the
  // first argument that can be rejected.
  t->async(
      "external_login_register",
      [](AppHandle, Shade provider, std::string token, std::optional<std::string> avatar,
         Counter& c) -> Task<nlohmann::ordered_json> {
        ++c.runs;
        co_return nlohmann::ordered_json{
            {"provider", std::string(enum_name(provider))},
            {"token", token},
            {"avatar", avatar ? nlohmann::ordered_json(*avatar) : nlohmann::ordered_json()}};
      },
      app_param(), arg<Shade>("provider"), arg<std::string>("bindToken"),
      arg<std::optional<std::string>>("avatarUrl"), state<Counter>("state"));
  // A taskId of "fail" selects the error path; other values finish with an empty Result<void>,
  // which is answered as null.
  t->async(
      "start_ai_generation",
      [](std::string task, Selection s, std::vector<std::string> tags,
         Counter& c) -> Task<Result<void>> {
        ++c.runs;
        if (task == "fail") co_return CodedError("416003", "AI 生成失败", "Failed", "detail: x");
        co_return Result<void>{};
      },
      arg<std::string>("taskId"), arg<Selection>("selection"),
      arg<std::vector<std::string>>("tags"), state<Counter>("state"));
  // The text given to state<> is the field name quoted in the "state not managed" rejection.
  t->sync(
      "needs_missing_state", [](NeverManaged&) { return 1; }, state<NeverManaged>("mcpManager"));
  // This command and the next return the name of the thread their body runs on, which shows where
  // each kind of handler is executed.
  t->sync("where_sync", [] { return current_thread_name(); });
  t->async("where_async", []() -> Task<std::string> { co_return current_thread_name(); });
  // The return type is spelled out because a lambda that only throws would otherwise be deduced to
  // return void.
  t->sync("throws", []() -> int { throw std::runtime_error("boom"); });
  // props is taken as plain JSON, so a null value is passed on to the handler, although leaving
  // the key out is still an error.
  t->async(
      "track_props",
      [](std::string name, nlohmann::json props) -> Task<nlohmann::json> {
        co_return nlohmann::json{{"name", name}, {"props", props}};
      },
      arg<std::string>("name"), arg<nlohmann::json>("props"));
  return t;
}

// GoogleTest builds a new fixture for each test, so the counter starts at zero every time.
class DispatcherTest : public ::testing::Test {
 protected:
  // Members are constructed in declaration order, so dispatcher must stay below rt and app, which
  // its initializer uses. The counter is managed only after the dispatcher exists, yet commands
  // still find it.
  DispatcherTest() : dispatcher(test_table(), app, rt) { app.manage(counter); }
  Runtime rt;
  AppHandle app;
  std::shared_ptr<Counter> counter = std::make_shared<Counter>();
  Dispatcher dispatcher;
};

TEST_F(DispatcherTest, UnknownNamesAreNotFoundAndTouchNothing) {
  // Near misses of a registered name: other case, stray spaces, a prefix, one letter too many,
  // camelCase and the empty string. Lookup neither trims nor folds case.
  const char* names[] = {"Set_auto_start_enabled",
                         "SET_AUTO_START_ENABLED",
                         "set_auto_start_enabled ",
                         " set_auto_start_enabled",
                         "set_auto_start_enable",
                         "set_auto_start",
                         "set_auto_start_enabledd",
                         "setAutoStartEnabled",
                         "",
                         "pick_media",
                         "share_files",
                         "plugin:event|listen"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    // invoke_handler reports an unknown name by returning false and leaves the responder
    // unanswered, so the caller can still answer. The invoke() path in call() instead answers with
    // the "not found" text itself.
    Invocation inv{name, InvokeBody::json({{"enabled", true}}), Responder([](Answer) {})};
    EXPECT_FALSE(dispatcher.invoke_handler(inv)) << "not handled";
    EXPECT_FALSE(inv.responder.answered()) << "released without an answer";
    auto out = call(dispatcher, name, {{"enabled", true}});
    EXPECT_FALSE(out.resolved);
    EXPECT_EQ(out.value, nlohmann::ordered_json(std::string("Command ") + name + " not found"));
  }
  EXPECT_EQ(counter->runs, 0);
}

TEST_F(DispatcherTest, BadArgumentsAreRejectedWithTheReaderText) {
  struct Case {
    const char* command;
    nlohmann::json args;
    const char* rejection;
  };
  // Arguments are read in the order they were registered and the first failure ends the reading.
  // With startMs -1 and text 7 only startMs is reported. A body that is an array counts as lacking
  // the key, and 2.0 is refused for u64 although it is a whole number.
  const Case cases[] = {
      {"set_auto_start_enabled", nlohmann::json::object(),
       "invalid args `enabled` for command `set_auto_start_enabled`: command "
       "set_auto_start_enabled "
       "missing required key enabled"},
      {"set_speaker_diarization_enabled",
       {{"enabled", "true"}},
       "invalid args `enabled` for command `set_speaker_diarization_enabled`: invalid type: string "
       "\"true\", expected a boolean"},
      {"set_speaker_diarization_enabled",
       {{"enabled", nullptr}},
       "invalid args `enabled` for command `set_speaker_diarization_enabled`: invalid type: null, "
       "expected a boolean"},
      {"set_auto_start_enabled",
       {{"enabled", 1}},
       "invalid args `enabled` for command `set_auto_start_enabled`: invalid type: integer `1`, "
       "expected a boolean"},
      {"set_auto_start_enabled", nlohmann::json::array({true}),
       "invalid args `enabled` for command `set_auto_start_enabled`: command "
       "set_auto_start_enabled "
       "missing required key enabled"},
      {"edit_live_recording_segment",
       {{"startMs", -1}, {"text", "x"}},
       "invalid args `startMs` for command `edit_live_recording_segment`: invalid value: integer "
       "`-1`, expected u64"},
      {"edit_live_recording_segment",
       {{"startMs", 1.5}, {"text", "x"}},
       "invalid args `startMs` for command `edit_live_recording_segment`: invalid type: floating "
       "point `1.5`, expected u64"},
      {"edit_live_recording_segment",
       {{"startMs", 2.0}, {"text", "x"}},
       "invalid args `startMs` for command `edit_live_recording_segment`: invalid type: floating "
       "point `2.0`, expected u64"},
      {"edit_live_recording_segment",
       {{"startMs", "5"}, {"text", "x"}},
       "invalid args `startMs` for command `edit_live_recording_segment`: invalid type: string "
       "\"5\", expected u64"},
      {"edit_live_recording_segment",
       {{"startMs", 5}, {"text", 7}},
       "invalid args `text` for command `edit_live_recording_segment`: invalid type: integer `7`, "
       "expected a string"},
      // Both bad: the first in read order is the one reported.
      {"edit_live_recording_segment",
       {{"startMs", -1}, {"text", 7}},
       "invalid args `startMs` for command `edit_live_recording_segment`: invalid value: integer "
       "`-1`, expected u64"},
      {"edit_live_recording_segment",
       {{"text", 7}},
       "invalid args `startMs` for command `edit_live_recording_segment`: command "
       "edit_live_recording_segment missing required key startMs"},
      {"external_login_register",
       {{"provider", "Dark"}, {"bindToken", "t"}},
       "invalid args `provider` for command `external_login_register`: unknown variant `Dark`, "
       "expected one of `system`, `light`, `dark`"},
      {"external_login_register",
       {{"provider", 2}, {"bindToken", "t"}},
       "invalid args `provider` for command `external_login_register`: invalid type: integer `2`, "
       "expected string or map"},
      {"external_login_register",
       {{"provider", "dark"}, {"bindToken", "t"}, {"avatarUrl", 3}},
       "invalid args `avatarUrl` for command `external_login_register`: invalid type: integer `3`, "
       "expected a string"},
      {"external_login_register",
       {{"provider", "dark"}, {"avatarUrl", 3}},
       "invalid args `bindToken` for command `external_login_register`: command "
       "external_login_register missing required key bindToken"},
      {"start_ai_generation",
       {{"taskId", "t"}, {"selection", {{"provider_id", "p"}}}, {"tags", nlohmann::json::array()}},
       "invalid args `selection` for command `start_ai_generation`: missing field `model_id`"},
      {"start_ai_generation",
       {{"taskId", "t"}, {"selection", "p/m"}, {"tags", nlohmann::json::array()}},
       "invalid args `selection` for command `start_ai_generation`: invalid type: string \"p/m\", "
       "expected struct Selection"},
      {"start_ai_generation",
       {{"taskId", "t"},
        {"selection", {{"provider_id", "p"}, {"model_id", "m"}, {"label", false}}},
        {"tags", nlohmann::json::array()}},
       "invalid args `selection` for command `start_ai_generation`: invalid type: boolean `false`, "
       "expected a string"},
      {"start_ai_generation",
       {{"taskId", "t"},
        {"selection", {{"provider_id", "p"}, {"model_id", "m"}}},
        {"tags", {"a", 1}}},
       "invalid args `tags` for command `start_ai_generation`: invalid type: integer `1`, expected "
       "a string"},
      {"start_ai_generation",
       {{"taskId", "t"}, {"selection", {{"provider_id", "p"}, {"model_id", "m"}}}, {"tags", "a"}},
       "invalid args `tags` for command `start_ai_generation`: invalid type: string \"a\", "
       "expected "
       "a sequence"},
      {"track_props",
       {{"name", "result_copy"}},
       "invalid args `props` for command `track_props`: command track_props missing required key "
       "props"},
  };
  for (const auto& c : cases) {
    // Several rows share a command, so the arguments are what identifies a failing row.
    SCOPED_TRACE(c.args.dump());
    auto out = call(dispatcher, c.command, c.args);
    EXPECT_FALSE(out.resolved);
    EXPECT_EQ(out.value, nlohmann::ordered_json(c.rejection));
  }
  EXPECT_EQ(counter->runs, 0) << "no handler runs on bad arguments";
}

TEST_F(DispatcherTest, GoodArgumentsReachTheHandlerInOrder) {
  struct Case {
    const char* command;
    nlohmann::json args;
    nlohmann::ordered_json result;
  };
  // Covers the edges that must be accepted: an unknown extra key, the largest 64-bit unsigned
  // value, an empty text, and a record without its optional field.
  const Case cases[] = {
      {"set_auto_start_enabled", {{"enabled", true}}, true},
      {"set_speaker_diarization_enabled", {{"enabled", false}, {"extra", 1}}, false},
      {"edit_live_recording_segment",
       {{"startMs", 18446744073709551615ull}, {"text", ""}},
       nlohmann::ordered_json{{"start", 18446744073709551615ull}, {"text", ""}}},
      // Optional text: absent and null both mean none.
      {"external_login_register",
       {{"provider", "dark"}, {"bindToken", "t"}},
       nlohmann::ordered_json{{"provider", "dark"}, {"token", "t"}, {"avatar", nullptr}}},
      {"external_login_register",
       {{"provider", "light"}, {"bindToken", "t"}, {"avatarUrl", nullptr}},
       nlohmann::ordered_json{{"provider", "light"}, {"token", "t"}, {"avatar", nullptr}}},
      {"external_login_register",
       {{"provider", "system"}, {"bindToken", "t"}, {"avatarUrl", "a.png"}},
       nlohmann::ordered_json{{"provider", "system"}, {"token", "t"}, {"avatar", "a.png"}}},
      {"start_ai_generation",
       {{"taskId", "t"},
        {"selection", {{"provider_id", "p"}, {"model_id", "m"}, {"x", 1}}},
        {"tags", {"a"}}},
       nullptr},
      {"track_props",
       {{"name", "n"}, {"props", nullptr}},
       nlohmann::ordered_json{{"name", "n"}, {"props", nullptr}}},
  };
  int runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto out = call(dispatcher, c.command, c.args);
    EXPECT_TRUE(out.resolved) << out.value.dump();
    // Comparing the serialized text also checks key order and number formatting. track_props
    // builds a plain json, which sorts its keys, and "name" sorts before "props" as expected.
    EXPECT_EQ(out.value.dump(), c.result.dump());
    // track_props takes no Counter, so it is left out of the expected count: eight rows give seven
    // runs.
    if (std::string(c.command) != "track_props") ++runs;
  }
  EXPECT_EQ(counter->runs, runs);
}

TEST_F(DispatcherTest, HandlerErrorsAreCodedObjects) {
  // The handler's CodedError carries four texts, but the answer holds only the code and the
  // message.
  auto out = call(dispatcher, "start_ai_generation",
                  {{"taskId", "fail"},
                   {"selection", {{"provider_id", "p"}, {"model_id", "m"}}},
                   {"tags", nlohmann::json::array()}});
  EXPECT_FALSE(out.resolved);
  EXPECT_EQ(out.value.dump(), R"({"code":"416003","message":"AI 生成失败"})");
  // An exception escaping a handler becomes a general coded error, and its own text, "boom", does
  // not reach the answer.
  auto thrown = call(dispatcher, "throws");
  EXPECT_FALSE(thrown.resolved);
  EXPECT_EQ(thrown.value.dump(), R"({"code":"400900","message":"系统内部错误"})");
}

TEST_F(DispatcherTest, MissingStatesAndRawBodies) {
  auto out = call(dispatcher, "needs_missing_state");
  EXPECT_FALSE(out.resolved);
  EXPECT_EQ(out.value,
            nlohmann::ordered_json(
                "state not managed for field `mcpManager` on command `needs_missing_state`. "
                "You must call `.manage()` before using this command"));
  // A byte body has no keys to look up, so the first argument is rejected with a text of its own,
  // distinct from the one for a missing key.
  auto raw = call(dispatcher, "set_auto_start_enabled", InvokeBody::raw({1, 2, 3}));
  EXPECT_FALSE(raw.resolved);
  EXPECT_EQ(raw.value,
            nlohmann::ordered_json(
                "invalid args `enabled` for command `set_auto_start_enabled`: command "
                "set_auto_start_enabled expected a value for key enabled but the IPC call "
                "used a bytes payload"));
  EXPECT_EQ(counter->runs, 0);
}

TEST_F(DispatcherTest, ArgumentTextsAreReadWithTheNestingLimit) {
  // Far deeper than the limit, so the reader has to stop at the limit and not descend through the
  // whole text.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    std::string text;
    const char* rejection;  // nullptr: read
  };
  // Nesting may reach 512 levels. The object is one, so 511 arrays inside it are read. The 512th
  // array is level 513; it follows the 12 characters of `{"enabled": `, giving column 524. Without
  // the object the 513th bracket fails, at column 513, and with no key to blame the text names
  // `args`.
  const Case cases[] = {
      {R"({"enabled": true})", nullptr},
      {R"({"enabled": )" + std::string(511, '[') + std::string(511, ']') + "}", nullptr},
      {R"({"enabled": )" + deep + "}",
       "invalid args `enabled` for command `set_auto_start_enabled`: recursion limit exceeded "
       "at line 1 column 524"},
      {deep,
       "invalid args `args` for command `set_auto_start_enabled`: recursion limit exceeded at "
       "line 1 column 513"},
      {R"({"enabled": tru})",
       "invalid args `enabled` for command `set_auto_start_enabled`: syntax error while "
       "parsing value - invalid literal; last read: '\"enabled\": tru}' at line 1 column 16"},
  };
  for (const auto& c : cases) {
    // Trimmed because the deep rows are about 200,000 characters long.
    SCOPED_TRACE(c.text.substr(0, 30));
    // Only the reading is tested here. The 511 nested arrays pass although they are no boolean,
    // since types are checked later, when the command is invoked.
    auto body = read_invoke_args("set_auto_start_enabled", c.text);
    if (!c.rejection) {
      ASSERT_TRUE(body.ok()) << body.error();
      continue;
    }
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error(), c.rejection);
  }
  // A readable body reaches the handler as it was written.
  auto body = read_invoke_args("set_auto_start_enabled", R"({"enabled": true})");
  ASSERT_TRUE(body.ok());
  auto out = call(dispatcher, "set_auto_start_enabled", std::move(*body));
  EXPECT_TRUE(out.resolved);
  EXPECT_EQ(out.value, true);
  EXPECT_EQ(counter->runs, 1);
}

TEST_F(DispatcherTest, SyncRunsOnTheCallerAndAsyncOnTheRuntime) {
  // Names the test's own thread so that the sync handler has something recognizable to return.
  set_current_thread_name("main");
  bool answered_before_return = false;
  // A plain bool captured by reference is enough, because a sync command is answered on this
  // thread before invoke_handler returns.
  Invocation inv{"where_sync", InvokeBody::json({}), Responder([&](Answer a) {
                   answered_before_return = true;
                   EXPECT_EQ(a.value, "main");
                 })};
  EXPECT_TRUE(dispatcher.invoke_handler(inv));
  EXPECT_TRUE(answered_before_return);
  auto out = call(dispatcher, "where_async");
  EXPECT_TRUE(out.resolved);
  EXPECT_EQ(out.value, "runtime-worker");
}

// Floods the runtime with 200 overlapping invocations and waits for the last answer.
TEST_F(DispatcherTest, ManyAsyncInvocationsAreEachAnsweredOnce) {
  std::atomic<int> answers{0};
  std::promise<void> all;
  constexpr int kCalls = 200;
  for (int i = 0; i < kCalls; ++i) {
    dispatcher.invoke({"set_speaker_diarization_enabled",
                       InvokeBody::json({{"enabled", i % 2 == 0}}), Responder([&](Answer a) {
                         EXPECT_TRUE(a.resolved);
                         // The atomic increment yields kCalls for exactly one callback, so the
                         // promise is set once, whichever thread finishes last.
                         if (++answers == kCalls) all.set_value();
                       })});
  }
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(counter->runs, kCalls);
}

TEST(CommandTable, ANameIsRegisteredOnce) {
  CommandTable t;
  t.sync("get_ui_theme", [] { return 1; });
  // A repeated name throws instead of replacing the first handler, and the table keeps its single
  // entry.
  EXPECT_THROW(t.sync("get_ui_theme", [] { return 2; }), std::logic_error);
  EXPECT_EQ(t.size(), 1u);
}

TEST(ArgDecode, NumbersTheWayTheReaderPrintsThem) {
  // One value decoded as three integer types; a null expectation means that decoding succeeds.
  struct Case {
    nlohmann::json v;
    const char* u64;
    const char* u32;
    const char* i64;
  };
  // The rows sit on the range edges. 4294967296 is one above the u32 maximum and fits the other
  // two; 9223372036854775808 is one above the i64 maximum and fits only u64. A number in range of
  // no type, such as 1e20, is reported as floating point.
  const Case cases[] = {
      {-1, "invalid value: integer `-1`, expected u64", "invalid value: integer `-1`, expected u32",
       nullptr},
      {4294967296ll, nullptr, "invalid value: integer `4294967296`, expected u32", nullptr},
      {9223372036854775808ull, nullptr,
       "invalid value: integer `9223372036854775808`, expected u32",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {1e20, "invalid type: floating point `1e20`, expected u64",
       "invalid type: floating point `1e20`, expected u32",
       "invalid type: floating point `1e20`, expected i64"},
      {0.5, "invalid type: floating point `0.5`, expected u64",
       "invalid type: floating point `0.5`, expected u32",
       "invalid type: floating point `0.5`, expected i64"},
      {true, "invalid type: boolean `true`, expected u64",
       "invalid type: boolean `true`, expected u32", "invalid type: boolean `true`, expected i64"},
      {nlohmann::json::object(), "invalid type: map, expected u64",
       "invalid type: map, expected u32", "invalid type: map, expected i64"},
      {0, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v.dump());
    auto a = decode<std::uint64_t>(c.v);
    auto b = decode<std::uint32_t>(c.v);
    auto d = decode<std::int64_t>(c.v);
    // A success and a null expectation both turn into an empty text, so one comparison covers both
    // outcomes.
    EXPECT_EQ(a.ok() ? "" : a.error(), c.u64 ? c.u64 : "");
    EXPECT_EQ(b.ok() ? "" : b.error(), c.u32 ? c.u32 : "");
    EXPECT_EQ(d.ok() ? "" : d.error(), c.i64 ? c.i64 : "");
  }
  // Whole floats keep a ".0", and exponents are written without padding or a plus sign.
  EXPECT_EQ(format_float(123456789.0), "123456789.0");
  EXPECT_EQ(format_float(1e-7), "1e-7");
  EXPECT_EQ(format_float(-0.25), "-0.25");
  EXPECT_EQ(format_float(1.5e300), "1.5e300");
  // Quotes, backslashes and newlines are escaped inside the quoted text.
  EXPECT_EQ(describe_unexpected("a\"b\\c\n"), "string \"a\\\"b\\\\c\\n\"");
}

}  // namespace
}  // namespace kv::ipc
