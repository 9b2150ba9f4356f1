/*
 * Calls the five MCP tools over HTTP on a started core and compares the answers, often word for
 * word, with the expected text. A test first puts state in place: submit creates a task through
 * the tool itself, while store writes a transcript straight into the history. finish stands in for
 * the worker by moving a task from the task table to the history, which is also how a waiting
 * get_transcript gets released. Answers carry two layers: the JSON-RPC reply holds a tool result,
 * whose text is either a plain message or JSON that has to be parsed again. Tests that expect a
 * refusal often also look at the task table or the disk to see that nothing was changed.
 */
#include "mcp/tools.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <thread>

#include "base/log.h"
#include "db/pool.h"
#include "history/repository.h"
#include "history/source_audio.h"
#include "mcp_test_support.h"
#include "support/temp_dir.h"
#include "task/task_service.h"

namespace kv::mcp::testing {
namespace {

namespace fs = std::filesystem;
using history::TranscriptionResult;
using history::TranscriptSegment;

// Adds state helpers to the server fixture. Several of them use ASSERT, which only returns from
// the helper: the calling test records the failure but goes on running.
class Tools : public McpServerTest {
 protected:
  // Destroyed before the core in the base class, so the files disappear while the server still
  // exists.
  kv::testing::TempDir media;

  // The default content is just four bytes: these tests depend on the path and size of a file, not
  // on playable audio.
  std::string make_file(const std::string& name, std::string_view bytes = "RIFF") {
    kv::testing::write_file(media / name, bytes);
    return (media / name).string();
  }

  // Reads the task table directly rather than through a tool, so a test can see whether a refused
  // call queued something anyway.
  std::vector<task::TaskSnapshot> tasks() { return run(t.core->task_state().tasks().list_tasks()); }

  // Submits one file through the tool; its task id.
  std::string submit(const std::string& path) {
    // nlohmann::json makes an object of a braced list only when every element is a two-element
    // array that starts with a string. The inner {path} therefore becomes an array of one path,
    // while the outer braces become an object.
    auto r = call_tool("transcribe_files", {{"file_paths", {path}}});
    // ASSERT cannot be used in a function that returns a value. If the call was refused, its text
    // is a plain message and not JSON, so the parse below throws and ends the test.
    EXPECT_FALSE(r["isError"].get<bool>()) << r.dump();
    return json::parse(text_of(r))[0]["task_id"].get<std::string>();
  }

  // What the worker does with a finished task: the transcript into the
  // history first, then the task out of the table.
  void finish(const std::string& task_id, std::vector<TranscriptSegment> segments) {
    TranscriptionResult r;
    r.task_id = task_id;
    r.file_path = "/m/" + task_id + ".wav";
    r.file_name = task_id + ".wav";
    r.segments = std::move(segments);
    // The ids are derived from the task id and the index, as in store, so segments of different
    // tasks do not share an id. An id set by the caller is overwritten.
    for (std::size_t i = 0; i < r.segments.size(); ++i)
      r.segments[i].id = task_id + "-" + std::to_string(i);
    r.completed_at_ms = 1000;
    // Saving before removing leaves no moment in which the task is in neither place. In the
    // reverse order, a get_transcript lookup falling between the two steps would find nothing to
    // report.
    auto saved = run(t.core->history()->save_result(std::move(r)));
    ASSERT_TRUE(saved) << saved.error().debug();
    run(t.core->task_state().tasks().remove_task(task_id));
  }

  // Writes a finished transcript with no task behind it. Segment i runs from i * 1000 to i * 1000
  // + 1500 ms and the speakers alternate between 1 and 2, so two texts give 0-1500 for speaker 1
  // and 1000-2500 for speaker 2. An empty list stores a transcript without segments.
  void store(const std::string& task_id, std::vector<std::string> texts,
             std::uint64_t completed_at_ms, std::string file_name = {}) {
    TranscriptionResult r;
    r.task_id = task_id;
    r.file_name = file_name.empty() ? task_id + ".wav" : file_name;
    r.file_path = "/m/" + r.file_name;
    r.file_size = 10;
    r.completed_at_ms = completed_at_ms;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      TranscriptSegment s;
      s.id = task_id + "-" + std::to_string(i);
      s.text = texts[i];
      s.start_ms = i * 1000;
      s.end_ms = i * 1000 + 1500;
      s.speaker = static_cast<std::uint8_t>(i % 2 + 1);
      r.segments.push_back(std::move(s));
    }
    auto saved = run(t.core->history()->save_result(std::move(r)));
    ASSERT_TRUE(saved) << saved.error().debug();
  }

  // A get_transcript request running on its own thread.
  std::future<json> get_transcript_async(const std::string& task_id, int wait_seconds) {
    // The async policy forces a real thread; a deferred call would not start until get(). The
    // future's destructor blocks until that thread ends, so a future local to a test cannot
    // outlive the fixture that `this` points to.
    return std::async(std::launch::async, [this, task_id, wait_seconds] {
      // A client of its own, because the test thread goes on using the fixture's client while this
      // request is waiting.
      http::Client own;
      http::Request req(url, "POST");
      req.headers = {{"Content-Type", "application/json"}};
      req.body = json{{"jsonrpc", "2.0"},
                      {"id", 9},
                      {"method", "tools/call"},
                      {"params",
                       {{"name", "get_transcript"},
                        {"arguments", {{"task_id", task_id}, {"wait_seconds", wait_seconds}}}}}}
                     .dump();
      auto r = own.send_blocking(std::move(req));
      // A transport error comes back as a JSON string. It has no "result" member, so the caller's
      // check fails and can print the reason.
      if (!r) return json(r.error().text);
      return json::parse(r->body, nullptr, false);
    });
  }

  // Returns once at least n calls are inside the server, so that what the test does next happens
  // during the wait and not before the request arrives. It gives up after 60 seconds.
  void wait_for_tool_calls(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (t.core->mcp_manager().tool_calls_in_progress() < n &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    ASSERT_GE(t.core->mcp_manager().tool_calls_in_progress(), n);
  }
};

// Separates two kinds of failure: a call that names no known tool gets a JSON-RPC error, while bad
// arguments to a known tool give a normal result with isError set.
TEST_F(Tools, CallErrorsAndArgumentErrors) {
  // rpc parses the reply, and dumping it again sorts the keys, so "error" comes first here. The
  // checks on post below compare the raw body, in which "jsonrpc" comes first.
  auto missing = rpc({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}});
  EXPECT_EQ(missing.dump(),
            R"({"error":{"code":-32602,"message":"Missing params"},"id":1,"jsonrpc":"2.0"})");
  // Tool names are matched with their case: transcribe_files exists, Transcribe_Files does not.
  auto unknown = post(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"Transcribe_Files"}})");
  EXPECT_EQ(
      unknown.body,
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Unknown tool: Transcribe_Files"}})");
  // Params without a name are treated as an empty tool name, not as missing params.
  auto empty = post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{}})");
  EXPECT_EQ(empty.body,
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Unknown tool: "}})");

  struct Case {
    std::string tool;
    json arguments;  // discarded: no "arguments" member
    std::string text;
  };
  // The rows go from wrong types, through values that are blank after trimming, to tasks that do
  // not exist. " nope " is reported as "nope", so ids are trimmed before the lookup. The
  // save_transcript row with relative.txt shows that the task is looked up before the path is
  // checked for being absolute.
  const std::vector<Case> cases = {
      {"get_transcript", json(json::value_t::discarded),
       "Invalid arguments: missing field `task_id`"},
      {"get_transcript", nullptr,
       "Invalid arguments: invalid type: null, expected struct GetResultRequest"},
      {"get_transcript",
       {{"task_id", "x"}, {"wait_seconds", -1}},
       "Invalid arguments: invalid value: integer `-1`, expected u64"},
      {"get_transcript",
       {{"task_id", "x"}, {"wait_seconds", 1.5}},
       "Invalid arguments: invalid type: floating point `1.5`, expected u64"},
      {"get_transcript",
       {{"task_id", "x"}, {"wait_seconds", nullptr}},
       "Invalid arguments: invalid type: null, expected u64"},
      {"transcribe_files",
       {{"file_paths", {"/a", 1}}},
       "Invalid arguments: invalid type: integer `1`, expected a string"},
      {"transcribe_files",
       {{"file_paths", {"/a"}}, {"speaker_diarization_enabled", "true"}},
       "Invalid arguments: invalid type: string \"true\", expected a boolean"},
      {"save_transcript", {{"task_id", "x"}}, "Invalid arguments: missing field `output_path`"},
      {"list_transcripts",
       {{"limit", "5"}},
       "Invalid arguments: invalid type: string \"5\", expected u64"},
      {"cancel_transcription", json::array(),
       "Invalid arguments: invalid type: sequence, expected struct TaskIdRequest"},
      {"transcribe_files",
       {{"file_paths", {" ", "\t"}}},
       "file_paths must contain at least one path"},
      {"get_transcript", {{"task_id", "  "}}, "task_id is required"},
      {"save_transcript", {{"task_id", " "}, {"output_path", "/x.txt"}}, "task_id is required"},
      {"cancel_transcription", {{"task_id", " "}}, "task_id is required"},
      {"get_transcript", {{"task_id", " nope "}}, "task nope not found"},
      {"save_transcript",
       {{"task_id", "nope"}, {"output_path", "relative.txt"}},
       "task nope not found"},
      {"cancel_transcription", {{"task_id", "nope"}}, "task nope is not queued or processing"},
  };
  for (const auto& c : cases) {
    json params = {{"name", c.tool}};
    // Leaving the member out and sending null are different cases: the first reports a missing
    // field, the second a wrong type.
    if (!c.arguments.is_discarded()) params["arguments"] = c.arguments;
    auto reply = rpc({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"}, {"params", params}});
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    EXPECT_TRUE(reply["result"]["isError"].get<bool>()) << c.tool << " " << c.text;
    EXPECT_EQ(text_of(reply["result"]), c.text) << c.tool;
  }
  // A language that is not a value is refused with the reader's text.
  auto lang = call_tool("transcribe_files", {{"file_paths", {"/a"}}, {"language", nullptr}});
  EXPECT_TRUE(lang["isError"].get<bool>());
  // rfind with position 0 tests for a prefix. Only the start is compared because the rest of the
  // text comes from the language reader.
  EXPECT_EQ(text_of(lang).rfind("Invalid arguments: ", 0), 0u) << text_of(lang);
  EXPECT_TRUE(tasks().empty());
}

// One bad path refuses the whole call: the valid a.wav ahead of it must not be queued either.
TEST_F(Tools, TranscribeFilesChecksEveryPathFirst) {
  const std::string a = make_file("a.wav"), b = make_file("b.mp3", "12345");
  fs::create_directory(media / "folder");
  // A FIFO exists and has a fitting name but is not a regular file. Opening one for reading
  // normally blocks until a writer appears, so it has to be refused like a missing file.
  ASSERT_EQ(::mkfifo((media / "pipe.wav").c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> paths;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{a, "relative.wav"}, "file path must be absolute: relative.wav"},
      {{(media / "folder").string()},
       "file not found or not accessible: " + (media / "folder").string()},
      {{(media / "pipe.wav").string()},
       "file not found or not accessible: " + (media / "pipe.wav").string()},
      {{a, (media / "missing.wav").string()},
       "file not found or not accessible: " + (media / "missing.wav").string()},
  };
  for (const auto& c : cases) {
    auto r = call_tool("transcribe_files", {{"file_paths", c.paths}});
    EXPECT_TRUE(r["isError"].get<bool>());
    EXPECT_EQ(text_of(r), c.text);
  }
  EXPECT_TRUE(tasks().empty());

  // Paths are trimmed and blank ones dropped, so three entries give two tasks, in the order they
  // were passed.
  auto ok = call_tool("transcribe_files", {{"file_paths", {"  " + a + " ", "", b}},
                                           {"speaker_diarization_enabled", true},
                                           {"language", "ja"}});
  ASSERT_FALSE(ok["isError"].get<bool>()) << ok.dump();
  auto items = json::parse(text_of(ok));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["file_path"], a);
  EXPECT_EQ(items[1]["file_path"], b);
  // Exactly two members, file_path and task_id; adding one to the answer breaks this check.
  EXPECT_EQ(items[0].size(), 2u);
  auto now = tasks();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].id, items[0]["task_id"]);
  // b.mp3 was written with the five bytes "12345".
  EXPECT_EQ(now[1].file_size, 5u);
  EXPECT_EQ(now[1].source, task::TaskSource::Mcp);
  EXPECT_TRUE(now[0].speaker_diarization_enabled);
  auto stored = run(t.core->task_state().tasks().get_task(now[0].id));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->transcription_language, TranscribeLanguage::Ja);
}

// An agent's path with a NUL inside is refused before any check reads it: the
// system would take the text before the NUL, so "planted.sh\0.txt" would pass
// the .txt rule and create planted.sh, and "a.wav\0.mp3" would submit a.wav.
TEST_F(Tools, PathsHoldingNulAreRefusedBeforeAnyCheck) {
  using namespace std::string_literals;
  const std::string a = make_file("a.wav");
  // With this transcript stored, the save cases for "done" can only be refused because of their
  // path, not because the task is unknown.
  store("done", {"Hello"}, 1);
  struct Case {
    const char* tool;
    json arguments;
    std::string text;
  };
  const std::string planted = (media / "planted.sh").string();
  // The s suffix is essential: it builds a std::string that keeps the NUL and what follows.
  // Without it the literal would be read as a C string and add nothing to the path. In the answers
  // the NUL is shown as the four characters \x00.
  const Case cases[] = {
      {"transcribe_files",
       {{"file_paths", {a + "\0.mp3"s}}},
       "file path holds a NUL byte: " + a + "\\x00.mp3"},
      {"transcribe_files",
       {{"file_paths", {a, " " + a + "\0"s}}},
       "file path holds a NUL byte: " + a + "\\x00"},
      {"save_transcript",
       {{"task_id", "done"}, {"output_path", planted + "\0.txt"s}},
       "output_path holds a NUL byte: " + planted + "\\x00.txt"},
      // Refused before the task is looked up, too.
      {"save_transcript",
       {{"task_id", "missing"}, {"output_path", planted + "\0.md"s}},
       "output_path holds a NUL byte: " + planted + "\\x00.md"},
  };
  for (const auto& c : cases) {
    auto r = call_tool(c.tool, c.arguments);
    ASSERT_TRUE(r.contains("isError")) << r.dump();
    EXPECT_TRUE(r["isError"].get<bool>()) << c.tool;
    EXPECT_EQ(text_of(r), c.text) << c.tool;
  }
  EXPECT_TRUE(tasks().empty());
  EXPECT_FALSE(fs::exists(planted));
  // Counts the directory entries, which also catches a file created under a name the test did not
  // foresee.
  EXPECT_EQ(std::distance(fs::directory_iterator(media.path()), fs::directory_iterator()), 1)
      << "only a.wav";
}

// Follows get_transcript through a queued, a completed and a failed task. An unfinished task is a
// normal answer with its status, while a failed one sets isError.
TEST_F(Tools, GetTranscriptStatesAndWaiting) {
  const std::string id = submit(make_file("a.wav"));
  // With a wait of 0 the call reports the current state without waiting for the task to complete.
  auto queued = call_tool("get_transcript", {{"task_id", id}, {"wait_seconds", 0}});
  EXPECT_FALSE(queued["isError"].get<bool>());
  EXPECT_EQ(
      text_of(queued),
      R"(Task is not completed yet: {"error":null,"progress":0,"stage":null,"status":"queued","task_id":")" +
          id + R"("})");

  // A completion during the wait is answered at the next lookup.
  auto waiting = get_transcript_async(id, 50);
  // Without this, finish could run before the request arrives, and the test would read a stored
  // transcript instead of ending a wait.
  wait_for_tool_calls(1);
  finish(id, {[] {
           TranscriptSegment s;
           s.text = "Hello";
           s.speaker = 1;
           return s;
         }()});
  auto done = waiting.get();
  ASSERT_TRUE(done.contains("result")) << done.dump();
  EXPECT_FALSE(done["result"]["isError"].get<bool>());
  EXPECT_EQ(text_of(done["result"]), "Speaker 1:\nHello");

  // A failed task answers at once with its error, whatever the wait.
  const std::string failed = submit(make_file("b.wav"));
  // Marks the task as failed directly in the table, where it stays; unlike finish, this writes
  // nothing to the history.
  run(t.core->task_state().tasks().fail_task_in_store(failed,
                                                      task::new_task_error("409001", "坏了")));
  auto f = call_tool("get_transcript", {{"task_id", failed}, {"wait_seconds", 50}});
  EXPECT_TRUE(f["isError"].get<bool>());
  EXPECT_EQ(text_of(f), "Task failed: 坏了");
}

// A stored segment written by an older build with bytes that are not UTF-8
// reads, and saves, with U+FFFD in their place.
TEST_F(Tools, AStoredTextThatIsNotUtf8IsReadAndSavedWithReplacementCharacters) {
  // Creates a valid row first; its text is then replaced by SQL, because the cast to TEXT keeps
  // the raw bytes as they are.
  store("t-bytes", {"placeholder"}, 1);
  auto updated = t.core->database().run_blocking([](db::Connection& c) -> db::DbResult<> {
    return c.execute_script(
        "UPDATE transcription_segments SET text = "
        "CAST(X'4D41524B4552E4B820676F6F642074657874' AS TEXT) WHERE task_id = 't-bytes'");
  });
  ASSERT_TRUE(updated.ok());
  auto got = call_tool("get_transcript", {{"task_id", "t-bytes"}, {"wait_seconds", 0}});
  ASSERT_FALSE(got["isError"].get<bool>()) << got.dump();
  EXPECT_EQ(text_of(got), "Speaker 1:\nMARKER\uFFFD\uFFFD good text");
  // Each format is written separately, so each has to cope with the replaced bytes. The check
  // searches for the text instead of comparing whole files, since the formats put different things
  // around it.
  for (const char* ext : {"txt", "md", "srt"}) {
    const std::string out = (media / (std::string("bytes.") + ext)).string();
    auto saved = call_tool("save_transcript", {{"task_id", "t-bytes"}, {"output_path", out}});
    EXPECT_FALSE(saved["isError"].get<bool>()) << ext << ": " << saved.dump();
    EXPECT_NE(kv::testing::read_file(out).find("MARKER\uFFFD\uFFFD good text"), std::string::npos)
        << ext;
  }
}

// The limit is inclusive: 20,000 characters are returned inline, while 20,001 give a hint to use
// save_transcript, which is not an error.
TEST_F(Tools, InlineLimitCountsCharacters) {
  // No speaker is set, so no "Speaker 1:" line is added and the transcript is exactly as long as
  // the text.
  auto of = [](std::string text) {
    TranscriptSegment s;
    s.text = std::move(text);
    return std::vector<TranscriptSegment>{s};
  };
  // One character of three bytes, repeated 20,000 times, makes 60,000 bytes. A limit counted in
  // bytes would refuse it.
  std::string cjk;
  for (int i = 0; i < 20000; ++i) cjk += "\xE4\xB8\xAD";
  store("cjk", {}, 1);
  // No task with these ids was submitted; finish is used here for its control over the segments,
  // and its removal step has nothing to remove.
  finish("cjk2", of(cjk));
  finish("ascii", of(std::string(20000, 'a')));
  finish("long", of(std::string(20001, 'a')));
  finish("cjk_long", of(cjk + "\xE4\xB8\xAD"));
  EXPECT_EQ(text_of(call_tool("get_transcript", {{"task_id", "cjk2"}})), cjk);
  EXPECT_EQ(text_of(call_tool("get_transcript", {{"task_id", "ascii"}})).size(), 20000u);
  auto hint = call_tool("get_transcript", {{"task_id", "long"}});
  EXPECT_FALSE(hint["isError"].get<bool>());
  EXPECT_EQ(text_of(hint),
            "Transcript has 20001 characters, too long to return inline. Call save_transcript "
            "with this task_id and an absolute output_path ending in .txt or .md, then read that "
            "file.");
  // Characters, not bytes: 20,001 CJK characters are too long as well.
  EXPECT_EQ(text_of(call_tool("get_transcript", {{"task_id", "cjk_long"}})), text_of(hint));
  // A stored transcript without segments reads as empty text, not as an unknown task.
  EXPECT_EQ(text_of(call_tool("get_transcript", {{"task_id", "cjk"}})), "");
}

TEST_F(Tools, SaveTranscript) {
  // Has to exist before the save, since it is used to look up the line the save logs.
  kv::log::ScopedCapture logs;
  const std::string queued = submit(make_file("a.wav"));
  const std::string out = (media / "out.txt").string();
  auto pending = call_tool("save_transcript", {{"task_id", queued}, {"output_path", out}});
  EXPECT_FALSE(pending["isError"].get<bool>());
  EXPECT_EQ(text_of(pending).rfind("Task is not completed yet: ", 0), 0u);
  EXPECT_FALSE(fs::exists(out));

  store("done", {"Hello", "World"}, 1);
  // Both the id and the path are trimmed, and the answer names the trimmed path.
  auto saved =
      call_tool("save_transcript", {{"task_id", " done "}, {"output_path", " " + out + " "}});
  EXPECT_FALSE(saved["isError"].get<bool>()) << saved.dump();
  // Each speaker line takes 11 characters with its newline and each word 6, plus 1 for the blank
  // line between: 11 + 6 + 1 + 11 + 6 = 35, over 5 lines.
  EXPECT_EQ(text_of(saved), "Saved 35 characters (5 lines) to " + out);
  EXPECT_EQ(kv::testing::read_file(out), "Speaker 1:\nHello\n\nSpeaker 2:\nWorld\n");
  // Collected before the later saves, which is why exactly one line is expected.
  auto lines = logs->matching("[mcp][protocol] result saved");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "[mcp][protocol] result saved task_id=done chars=35");
  EXPECT_EQ(lines[0].target, "kestrovale_lib::mcp::protocol");

  const std::string srt = (media / "out.srt").string();
  auto sub = call_tool("save_transcript", {{"task_id", "done"}, {"output_path", srt}});
  EXPECT_EQ(text_of(sub), "Saved 87 characters (8 lines) to " + srt);
  // An existing file is never overwritten, even by the same transcript that produced it.
  auto again = call_tool("save_transcript", {{"task_id", "done"}, {"output_path", out}});
  EXPECT_TRUE(again["isError"].get<bool>());
  EXPECT_EQ(text_of(again), "file already exists, choose another output_path: " + out);
  auto rel = call_tool("save_transcript", {{"task_id", "done"}, {"output_path", "out.txt"}});
  EXPECT_EQ(text_of(rel), "output_path must be absolute: out.txt");
}

// A small tmpfs mounted for the test's life: a disk that really fills.
class SmallDisk {
 public:
  // `size` is passed as the mount options, for example "size=256k". Mounting needs privileges;
  // when it is refused, mounted() stays false and the caller has to skip.
  SmallDisk(const fs::path& at, const char* size) : at_(at) {
    fs::create_directories(at_);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, size) == 0;
  }
  ~SmallDisk() {
    // A lazy unmount detaches the path even while a file on it is still open, so the surrounding
    // temporary directory can then be removed.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

  // Fills the disk with one file, then frees `leave` bytes of it again.
  void fill(const fs::path& file, std::size_t leave) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    off_t size = 0;
    while (true) {
      const ssize_t n = ::write(fd, block.data(), block.size());
      if (n <= 0) break;
      size += n;
    }
    // errno still belongs to the write that ended the loop. Any other error would mean that the
    // disk is not full and the case proves nothing.
    ASSERT_EQ(errno, ENOSPC);
    // Keeps the length passed to ftruncate from going negative.
    ASSERT_GE(size, static_cast<off_t>(leave));
    ASSERT_EQ(::ftruncate(fd, size - static_cast<off_t>(leave)), 0);
    ::close(fd);
  }

 private:
  fs::path at_;
  bool mounted_ = false;
};

TEST_F(Tools, ASaveThatFailsOnAFullDiskLeavesNoFileAndCanBeRetried) {
  // 100,000 characters: more than the free space in either case.
  store("long", {std::string(100'000, 'a')}, 1);
  // 11 characters for the speaker line, 100,000 of text and a final newline make the 100012
  // reported after the retry, in 2 lines.
  const std::string expected = "Speaker 1:\n" + std::string(100'000, 'a') + "\n";
  struct Case {
    const char* what;
    std::size_t left_free;  // bytes free when the save starts
  };
  // Neither case leaves room for the 100,012 bytes: the first has none free, the second 16,384,
  // which is four of the 4096-byte blocks that fill writes.
  const Case cases[] = {
      {"the disk is full before the first byte", 0},
      {"the disk fills part way through", 16 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Lives for one pass of the loop, so each case gets a freshly mounted, empty disk at the same
    // path.
    SmallDisk disk(media / "small-disk", "size=256k");
    if (!disk.mounted()) GTEST_SKIP() << "disk full not produced: mounting a tmpfs was refused";
    const fs::path filler = media / "small-disk" / "other.bin";
    disk.fill(filler, c.left_free);
    const auto filler_size = fs::file_size(filler);
    const std::string out = (media / "small-disk" / "notes.txt").string();

    auto failed = call_tool("save_transcript", {{"task_id", "long"}, {"output_path", out}});
    EXPECT_TRUE(failed["isError"].get<bool>()) << failed.dump();
    // Only the start is compared; the reason after it is left open.
    EXPECT_EQ(text_of(failed).rfind("cannot write file " + out + ": ", 0), 0u) << text_of(failed);
    // Nothing half written is left, and the other file there is untouched.
    EXPECT_FALSE(fs::exists(fs::symlink_status(out))) << fs::file_size(out) << " bytes left";
    EXPECT_EQ(fs::file_size(filler), filler_size);

    // Once there is room, the same path takes the whole transcript.
    fs::remove(filler);
    // Since an existing file is refused, success at the same path also shows that the failed save
    // left nothing behind. The filler is gone by now, so the 256k disk has room.
    auto retried = call_tool("save_transcript", {{"task_id", "long"}, {"output_path", out}});
    EXPECT_FALSE(retried["isError"].get<bool>()) << text_of(retried);
    EXPECT_EQ(text_of(retried), "Saved 100012 characters (2 lines) to " + out);
    EXPECT_EQ(kv::testing::read_file(out), expected);
  }
}

// Thirteen transcripts, listed by completion time with the newest first: "bad" at 5000, then r11
// at 1011, down to r0 at 1000.
TEST_F(Tools, ListTranscriptsPagesAndSearches) {
  for (int i = 0; i < 12; ++i)
    store("r" + std::to_string(i), {i == 3 ? "Needle here" : "plain", "more"},
          1000 + static_cast<std::uint64_t>(i));
  // A file name found on disk that is not UTF-8 still lists.
  store("bad", {"x"}, 5000, "caf\xE9.wav");
  // Without a limit a page holds 10 items, and next_offset is the offset to pass for the following
  // page.
  auto first = json::parse(text_of(call_tool("list_transcripts", json::object())));
  EXPECT_EQ(first["total"], 13);
  ASSERT_EQ(first["items"].size(), 10u);
  EXPECT_EQ(first["next_offset"], 10);
  // The byte E9 is not valid UTF-8 at this place and cannot go into JSON as it is, so U+FFFD
  // stands in for it.
  EXPECT_EQ(first["items"][0]["file_name"], "caf\xEF\xBF\xBD.wav");
  const json& item = first["items"][1];
  EXPECT_EQ(item["task_id"], "r11");
  // The two segments of r11 end at 1500 and 2500 ms; the 2500 ms are listed as 3 whole seconds.
  EXPECT_EQ(item["duration_seconds"], 3);
  EXPECT_EQ(item["speaker_count"], 2);
  EXPECT_EQ(item["speakers_renamed"], false);
  EXPECT_EQ(item["file_size"], 10);
  EXPECT_EQ(item.size(), 9u);

  // Of 13 items, 3 remain after offset 10. The last page leaves next_offset out, which tells a
  // caller to stop.
  auto last = json::parse(text_of(call_tool("list_transcripts", {{"offset", 10}, {"limit", 10}})));
  EXPECT_EQ(last["items"].size(), 3u);
  EXPECT_FALSE(last.contains("next_offset"));
  auto beyond = json::parse(text_of(call_tool("list_transcripts", {{"offset", 30}})));
  EXPECT_EQ(beyond.dump(), R"({"items":[],"total":13})");
  // The query is trimmed, ignores case and matches the segment text: only r3 holds "Needle here".
  auto found = json::parse(text_of(call_tool("list_transcripts", {{"query", " NEEDLE "}})));
  ASSERT_EQ(found["total"], 1);
  EXPECT_EQ(found["items"][0]["task_id"], "r3");
  // A blank query filters nothing, and a limit of 0 is raised to 1 rather than giving an empty
  // page.
  auto blank = json::parse(text_of(call_tool("list_transcripts", {{"query", "  "}, {"limit", 0}})));
  EXPECT_EQ(blank["total"], 13);
  EXPECT_EQ(blank["items"].size(), 1u);
  auto none = json::parse(text_of(call_tool("list_transcripts", {{"query", "zzz"}})));
  EXPECT_EQ(none.dump(), R"({"items":[],"total":0})");
  // Null counts as no query here, whereas null for wait_seconds is refused as a wrong type.
  auto all =
      json::parse(text_of(call_tool("list_transcripts", {{"query", nullptr}, {"limit", 100}})));
  EXPECT_EQ(all["items"].size(), 13u);
}

TEST_F(Tools, CancelKeepsTheFileAndFinishedResults) {
  ASSERT_TRUE(history::recordings_dir());
  // The process id keeps test runs going on at the same time from using the same file. It is not
  // created through `media`, so the test removes it itself.
  const fs::path recording =
      *history::recordings_dir() / ("mcp-cancel-" + std::to_string(::getpid()) + ".wav");
  kv::testing::write_file(recording, "RIFF");
  const std::string id = submit(recording.string());
  auto cancelled = call_tool("cancel_transcription", {{"task_id", " " + id + " "}});
  EXPECT_FALSE(cancelled["isError"].get<bool>());
  EXPECT_EQ(text_of(cancelled), "Task " + id + " cancelled");
  EXPECT_TRUE(tasks().empty());
  EXPECT_TRUE(fs::exists(recording));  // an agent never deletes a recording
  fs::remove(recording);

  // A failed task is still in the table, so it can be cancelled as well, although the refusal text
  // speaks only of queued or processing ones.
  const std::string failed = submit(make_file("b.wav"));
  run(t.core->task_state().tasks().fail_task_in_store(failed, task::new_task_error("409001", "x")));
  EXPECT_EQ(text_of(call_tool("cancel_transcription", {{"task_id", failed}})),
            "Task " + failed + " cancelled");
  // This one exists only in the history. Cancelling refuses it, so a finished transcript cannot be
  // lost this way.
  store("kept", {"a"}, 1);
  auto stored = call_tool("cancel_transcription", {{"task_id", "kept"}});
  EXPECT_TRUE(stored["isError"].get<bool>());
  EXPECT_EQ(text_of(stored), "task kept is not queued or processing");
}

// Twenty calls wait at once while others must still be answered. A server that tied up a limited
// set of threads with waiting calls would get stuck here.
TEST_F(Tools, WaitingCallsHoldNothingBack) {
  const std::string id = submit(make_file("a.wav"));
  std::vector<std::future<json>> waiting;
  for (int i = 0; i < 20; ++i) waiting.push_back(get_transcript_async(id, 50));
  wait_for_tool_calls(20);
  EXPECT_EQ(rpc({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}}).dump(),
            R"({"id":1,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(
      rpc({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}})["result"]["tools"].size(), 5u);
  // A zero wait only polls the future. A timeout shows that the call is still waiting, so the
  // answers below are the result of finish and not of an early return.
  for (auto& w : waiting)
    EXPECT_EQ(w.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // One completion releases all twenty waiters. The segment has no speaker, so the text comes back
  // without a speaker line.
  finish(id, {[] {
           TranscriptSegment s;
           s.text = "done";
           return s;
         }()});
  for (auto& w : waiting) EXPECT_EQ(text_of(w.get()["result"]), "done");
}

}  // namespace
}  // namespace kv::mcp::testing
