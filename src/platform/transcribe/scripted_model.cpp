// TEST BUILD ONLY: the scripted test-model format (see scripted_model.h).
#include "platform/transcribe/scripted_model.h"

#include <pthread.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <string>
#include <thread>

namespace transcribe_impl {
namespace {

// SessionFail acts in create_session and LimitsFail in read_limits; the other modes act in the
// session's run.
enum class Mode { Ok, RunFail, Repeat, Slow, SessionFail, LimitsFail };

// The defaults stand for keys the file leaves out, so a file with no keys loads as an Ok model
// with empty text. max_audio_ms is only reported by the runner; run does not enforce it.
struct Script {
  std::string arch;
  std::int64_t max_audio_ms = 0;
  std::string text;
  Mode mode = Mode::Ok;
  std::string partial_text;
  std::int64_t slow_ms = 0;
  std::int64_t free_delay_ms = 0;
};

// The whole value must be a number: "20ms" returns false because parsing stops at "m", though out
// already holds 20. Empty input and out-of-range values fail too, while negative numbers pass.
bool parse_int(std::string_view s, std::int64_t& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool parse_mode(std::string_view s, Mode& out) {
  if (s == "ok")
    out = Mode::Ok;
  else if (s == "run_fail")
    out = Mode::RunFail;
  else if (s == "repeat")
    out = Mode::Repeat;
  else if (s == "slow")
    out = Mode::Slow;
  else if (s == "session_fail")
    out = Mode::SessionFail;
  else if (s == "limits_fail")
    out = Mode::LimitsFail;
  else
    return false;
  return true;
}

// Which thread made each call on the model, and the name the system knows it
// by, for the tests that check it is always the model's own.
void log_call_thread(std::string_view call) {
  // Linux thread names take at most 16 bytes with the terminating zero.
  char name[16] = "";
  pthread_getname_np(pthread_self(), name, sizeof name);
  library_log(TRANSCRIBE_LOG_DEBUG, "scripted model " + std::string(call) + " on thread " +
                                        std::to_string(::gettid()) + " named " + name);
}

// A null language is written as "none", whereas run reports it as an empty string in out.language.
std::string expand(const Script& s, const char* language) {
  std::string text = s.text;
  const std::string key = "{language}";
  for (auto pos = text.find(key); pos != std::string::npos; pos = text.find(key)) {
    text.replace(pos, key.size(), language ? language : "none");
  }
  return text;
}

// Holds its own copy of the script, so a run reads nothing from the runner that created it.
class ScriptedSession final : public SessionRunner {
 public:
  explicit ScriptedSession(const Script& s) : s_(s) {}
  ~ScriptedSession() override { log_call_thread("session_free"); }

  transcribe_status run(const RunRequest& request, const AbortCheck& aborted,
                        RunOutput& out) override {
    log_call_thread("run");
    // Set before the mode is looked at, so failed and aborted runs report the language too.
    out.language = request.language ? request.language : "";
    // Counts 16 samples to the millisecond: 32000 samples end at 2000 ms.
    const std::int64_t end_ms = request.count / 16;
    switch (s_.mode) {
      case Mode::RunFail:
        return TRANSCRIBE_ERR_RUN_FAILED;
      // The error comes with output: the partial text is handed back as one segment over the whole
      // input, without expanding placeholders.
      case Mode::Repeat:
        out.text = s_.partial_text;
        out.segments = {{out.text, 0, end_ms}};
        return TRANSCRIBE_ERR_REPETITION;
      // Waits in 2 ms steps so that an abort is noticed soon, then goes on to produce the normal
      // text. With slow_ms at 0 the loop is not entered and the abort callback is not asked.
      case Mode::Slow: {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(s_.slow_ms);
        while (std::chrono::steady_clock::now() < end) {
          if (aborted()) return TRANSCRIBE_ERR_ABORTED;
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        break;
      }
      default:
        if (aborted()) return TRANSCRIBE_ERR_ABORTED;
        break;
    }
    // "{segment}" starts another segment (each as long as the input).
    const std::string text = expand(s_, request.language);
    // "a{segment}b" gives the segments "a" and "b" and the text "ab", joined with no separator.
    // Segments and text are appended, so out must arrive empty. A mark at the very end adds an
    // empty last segment.
    const std::string mark = "{segment}";
    std::size_t from = 0;
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, from)) {
      out.segments.push_back({text.substr(from, at - from), 0, end_ms});
      from = at + mark.size();
    }
    out.segments.push_back({text.substr(from), 0, end_ms});
    for (const auto& seg : out.segments) out.text += seg.text;
    return TRANSCRIBE_OK;
  }

 private:
  Script s_;
};

class ScriptedRunner final : public ModelRunner {
 public:
  explicit ScriptedRunner(Script s) : s_(std::move(s)) {}

  std::string arch() const override { return s_.arch; }
  std::int64_t max_audio_ms() const override { return s_.max_audio_ms; }
  transcribe_status create_session(const SessionOptions&,
                                   std::unique_ptr<SessionRunner>& out) const override {
    log_call_thread("session_init");
    // The call is logged before this failure, and out is left untouched.
    if (s_.mode == Mode::SessionFail) return TRANSCRIBE_ERR_SESSION_FAILED;
    out = std::make_unique<ScriptedSession>(s_);
    return TRANSCRIBE_OK;
  }
  transcribe_status read_limits() const override {
    return s_.mode == Mode::LimitsFail ? TRANSCRIBE_ERR_INVALID_MODEL : TRANSCRIBE_OK;
  }

  // The delay blocks the calling thread after the log line is written. The script itself stays
  // until the runner is destroyed.
  void release() const override {
    log_call_thread("model_free");
    if (s_.free_delay_ms > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(s_.free_delay_ms));
  }

 private:
  Script s_;
};

}  // namespace

bool is_scripted_model(std::string_view head) { return head.starts_with(kScriptedModelMagic); }

// The content must already have passed is_scripted_model, because the magic is skipped by length
// without being compared. After it comes one "key value" pair per line; a repeated key overwrites
// the earlier value.
transcribe_status open_scripted_model(std::string_view content, std::unique_ptr<ModelRunner>& out) {
  Script s;
  std::string_view rest = content.substr(kScriptedModelMagic.size());
  while (!rest.empty()) {
    auto eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    // The last line may lack a newline. Then rest has to be emptied here, since npos + 1 wraps to
    // 0 and would read the same line forever.
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
    if (line.empty()) continue;
    // Only the first space separates, so "text hello world" keeps "hello world" as its value. A
    // line without a space is a key with an empty value, which suits "text" but fails for "mode"
    // and the numbers.
    auto sp = line.find(' ');
    std::string_view key = line.substr(0, sp);
    std::string_view value =
        sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
    bool ok = true;
    if (key == "arch")
      s.arch = value;
    else if (key == "max_audio_ms")
      ok = parse_int(value, s.max_audio_ms);
    else if (key == "text")
      s.text = value;
    else if (key == "mode")
      ok = parse_mode(value, s.mode);
    else if (key == "partial_text")
      s.partial_text = value;
    else if (key == "slow_ms")
      ok = parse_int(value, s.slow_ms);
    else if (key == "free_delay_ms")
      ok = parse_int(value, s.free_delay_ms);
    else
      ok = false;
    // One unknown key or bad value refuses the whole file, before "load" is logged and with out
    // unchanged.
    if (!ok) return TRANSCRIBE_ERR_INVALID_MODEL;
  }
  log_call_thread("load");
  out = std::make_unique<ScriptedRunner>(std::move(s));
  return TRANSCRIBE_OK;
}

}  // namespace transcribe_impl
