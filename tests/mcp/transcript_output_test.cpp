#include "mcp/transcript_output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "support/temp_dir.h"
#include "task/media_fixtures.h"

namespace kv::mcp {
namespace {

using history::TranscriptionResult;
using history::TranscriptSegment;
namespace fs = std::filesystem;

TranscriptSegment seg(std::string text, std::optional<std::uint8_t> speaker = std::nullopt,
                      std::optional<std::string> name = std::nullopt, std::uint64_t start = 0,
                      std::uint64_t end = 0) {
  TranscriptSegment s;
  s.text = std::move(text);
  s.speaker = speaker;
  s.speaker_name = std::move(name);
  s.start_ms = start;
  s.end_ms = end;
  return s;
}

TranscriptionResult result_of(std::vector<TranscriptSegment> segments) {
  TranscriptionResult r;
  r.task_id = "t1";
  r.segments = std::move(segments);
  return r;
}

TEST(TranscriptText, TurnsHeadersAndBlankSegments) {
  struct Case {
    const char* what;
    std::vector<TranscriptSegment> segments;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"speakers, names and an unlabelled segment",
       {seg("Hello", 1), seg(" How are you ", 1), seg("Fine", 2, "Host"), seg("[music]")},
       "Speaker 1:\nHello\nHow are you\n\nHost:\nFine\n\n[music]"},
      {"all blank", {seg("  "), seg("\t\n")}, ""},
      {"named then unnamed of one speaker",
       {seg("a", 2, "Ann"), seg("b", 2)},
       "Ann:\na\n\nSpeaker 2:\nb"},
      {"no speakers", {seg("a"), seg("b")}, "a\nb"},
      {"blank segment skipped between turns",
       {seg("a", 1), seg(" ", 2), seg("b", 1)},
       "Speaker 1:\na\nb"},
      {"line breaks inside pass through", {seg("a\r\nb"), seg("c\nd")}, "a\r\nb\nc\nd"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_transcript_text(result_of(c.segments)), c.expected) << c.what;
}

TEST(TranscriptSrt, CueTimesBodiesAndNumbering) {
  EXPECT_EQ(write_srt(0, seg("Hi", 1, "Ann", 3'725'004, 3'726'500)),
            "1\r\n01:02:05,004 --> 01:02:06,500\r\nHi\r\n\r\n");
  EXPECT_EQ(write_srt(4, seg("x", std::nullopt, std::nullopt, 360'000'000, 360'000'001)),
            "5\r\n100:00:00,000 --> 100:00:00,001\r\nx\r\n\r\n");
  // Every line break becomes CR LF; no empty or blank line stays inside a cue,
  // where it would end the cue.
  const struct {
    const char* text;
    const char* body;
  } bodies[] = {
      {"a\r\nb\nc\n\nd", "a\r\nb\r\nc\r\nd"},
      {"a\r\n\r\n\r\nb", "a\r\nb"},
      {"a\rb\r\rc", "a\r\nb\r\nc"},
      {"a\r\r\nb", "a\r\nb"},
      {" x \n \t\u3000 \n y ", "x \r\n y"},
  };
  for (const auto& b : bodies)
    EXPECT_EQ(write_srt(0, seg(b.text)).substr(34), std::string(b.body) + "\r\n\r\n") << b.text;
  // A blank first segment: the next cue is number 1; the document has a BOM.
  auto doc = format_transcript_srt(result_of({seg(" "), seg("a", 1, std::nullopt, 0, 1000)}));
  EXPECT_EQ(doc,
            "\xEF\xBB\xBF"
            "1\r\n00:00:00,000 --> 00:00:01,000\r\na\r\n\r\n");
  EXPECT_EQ(format_transcript_srt(result_of({seg(" ")})), "");
}

// The page's subtitle export is held to these same goldens: a file an agent
// saves and one the user exports from the result page are the same bytes.
TEST(TranscriptSrt, SavedFilesEqualThePageExportsGoldens) {
  const fs::path goldens = fs::path(KV_SOURCE_DIR) / "frontend/tests/unit/export_golden";
  const auto fixtures = nlohmann::json::parse(kv::testing::read_file(goldens / "fixtures.json"));
  kv::testing::TempDir out;
  ASSERT_GE(fixtures.size(), 9u);
  for (const auto& [name, segments] : fixtures.items()) {
    SCOPED_TRACE(name);
    std::vector<TranscriptSegment> segs;
    for (const auto& s : segments) {
      std::optional<std::uint8_t> speaker;
      if (!s["speaker"].is_null()) speaker = s["speaker"].get<std::uint8_t>();
      std::optional<std::string> named;
      if (!s["speaker_name"].is_null()) named = s["speaker_name"].get<std::string>();
      segs.push_back(seg(s["text"].get<std::string>(), speaker, named,
                         s["start_ms"].get<std::uint64_t>(), s["end_ms"].get<std::uint64_t>()));
    }
    // No golden: the page has nothing to export, and the agent gets an empty file.
    const fs::path golden = goldens / (name + ".srt");
    const std::string expected = fs::exists(golden) ? kv::testing::read_file(golden) : "";
    const fs::path saved = out.path() / (name + ".srt");
    auto written = save_transcript_file(saved.string(), result_of(segs));
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, expected);
    EXPECT_EQ(kv::testing::read_file(saved), expected);
  }
}

// The cues ffmpeg reads from a SubRip file, each as its text lines.
std::vector<std::vector<std::string>> ffmpeg_cues(const fs::path& srt) {
  const auto out = kv::testing::shell_output("ffmpeg -hide_banner -loglevel error -nostdin -i " +
                                             kv::testing::quoted(srt) + " -f srt pipe:1");
  EXPECT_TRUE(out.has_value()) << srt;
  std::vector<std::vector<std::string>> cues;
  std::size_t at = 0;
  while (out && at < out->size()) {
    std::size_t end = out->find("\n\n", at);
    if (end == std::string::npos) end = out->size();
    std::vector<std::string> lines;
    for (std::size_t l = at; l < end;) {
      std::size_t e = std::min(out->find('\n', l), end);
      std::string line = out->substr(l, e - l);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(std::move(line));
      l = e + 1;
    }
    // Its number and its times, then its text.
    EXPECT_GE(lines.size(), 3u) << *out;
    if (lines.size() >= 2) cues.emplace_back(lines.begin() + 2, lines.end());
    at = end + 2;
  }
  return cues;
}

// An edit may store any character in a segment's text. After a NUL ffmpeg
// reads no cue of the file at all, and it drops a whole cue holding U+FFFE
// ("Invalid UTF-8 in decoded subtitles text", exit status 0); the other
// control characters and noncharacters, C1 and the byte-order mark it reads
// as they are.
TEST(TranscriptSrt, FfmpegReadsEveryCueOfSegmentsHoldingControlCharactersOrNoncharacters) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::vector<std::string> cue;  // its lines as ffmpeg reads them; none: no cue
  };
  const std::vector<Case> cases = {
      {"a\0b\x01"s "c\x1f"s "d\x7f"s "e\tf"s, {"ab\x01"s "c\x1f"s "d\x7f"s "e\tf"s}},
      {"\0"s, {}},
      {"x\n\0\ny"s, {"x", "y"}},  // a line of NUL alone would end the cue
      {"\0 z \0"s, {"z"}},
      {"\0\x01\0"s, {"\x01"}},
      // VT at an edge is white space, trimmed as any; FF, ESC and BS stay.
      {"\x0b"s "v\x0c"s "f\x1b"s "[0m\x08"s, {"v\x0c"s "f\x1b"s "[0m\x08"s}},
      // U+FFFE, alone, in a line of its own, at the edges, beside NUL.
      {"a\uFFFEb", {"ab"}},
      {"\uFFFE", {}},
      {"x\n\uFFFE\ny", {"x", "y"}},
      {"\uFFFE z \uFFFE", {"z"}},
      {"\0\uFFFE\0m\uFFFE"s, {"m"}},
      // U+FFFF, the other noncharacters, C1 and the byte-order mark stay.
      {"c\uFFFFd\uFDD0e\U0001FFFEf\U0010FFFFg", {"c\uFFFFd\uFDD0e\U0001FFFEf\U0010FFFFg"}},
      {"h\u0080i\u009Fj\uFEFFk", {"h\u0080i\u009Fj\uFEFFk"}},
  };
  std::vector<TranscriptSegment> segs;
  std::vector<std::vector<std::string>> expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    segs.push_back(seg(cases[i].text, std::nullopt, std::nullopt, i * 8000, i * 8000 + 1000));
    if (!cases[i].cue.empty()) expected.push_back(cases[i].cue);
  }
  kv::testing::TempDir out;
  const fs::path saved = out.path() / "controls.srt";
  auto written = save_transcript_file(saved.string(), result_of(segs));
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->find('\0'), std::string::npos);
  EXPECT_EQ(written->find("\uFFFE"), std::string::npos);
  EXPECT_EQ(ffmpeg_cues(saved), expected);
}

class SaveFile : public ::testing::Test {
 protected:
  kv::testing::TempDir dir;
  TranscriptionResult result = result_of({seg("Hello", 1, std::nullopt, 0, 1500), seg("World", 1)});
  std::string path(std::string_view name) { return (dir.path() / name).string(); }
};

TEST_F(SaveFile, WritesTheRenderingTheExtensionAsks) {
  auto txt = save_transcript_file(path("a.TXT"), result);
  ASSERT_TRUE(txt) << txt.error();
  EXPECT_EQ(*txt, "Speaker 1:\nHello\nWorld\n");
  EXPECT_EQ(kv::testing::read_file(dir / "a.TXT"), *txt);
  auto md = save_transcript_file(path("a.md"), result);
  ASSERT_TRUE(md);
  EXPECT_EQ(*md, *txt);
  auto srt = save_transcript_file(path("a.srt"), result);
  ASSERT_TRUE(srt);
  EXPECT_EQ(kv::testing::read_file(dir / "a.srt"),
            "\xEF\xBB\xBF"
            "1\r\n00:00:00,000 --> 00:00:01,500\r\nHello\r\n\r\n"
            "2\r\n00:00:00,000 --> 00:00:00,000\r\nWorld\r\n\r\n");
  // Nothing to write: one line feed for text, an empty subtitle file.
  auto blank = result_of({seg(" ")});
  EXPECT_EQ(*save_transcript_file(path("b.txt"), blank), "\n");
  EXPECT_EQ(*save_transcript_file(path("b.srt"), blank), "");
  EXPECT_TRUE(fs::exists(dir / "b.srt"));
}

TEST_F(SaveFile, RefusesBadPathsBeforeTouchingTheDisk) {
  struct Case {
    std::string path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"notes.txt", "output_path must be absolute: notes.txt"},
      {"relative/notes.docx", "output_path must be absolute: relative/notes.docx"},
      {path("notes.docx"), "output_path must end with .txt, .md or .srt: " + path("notes.docx")},
      {path("notes"), "output_path must end with .txt, .md or .srt: " + path("notes")},
      {path("notes."), "output_path must end with .txt, .md or .srt: " + path("notes.")},
      {path(".txt"), "output_path must end with .txt, .md or .srt: " + path(".txt")},
  };
  for (const auto& c : cases) {
    auto r = save_transcript_file(c.path, result);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.expected);
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
  auto missing = save_transcript_file(path("no/such/a.txt"), result);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("cannot create file " + path("no/such/a.txt") + ": ", 0), 0u)
      << missing.error();
}

TEST_F(SaveFile, NeverReplacesOrFollowsWhatIsThere) {
  ASSERT_TRUE(save_transcript_file(path("a.txt"), result));
  auto other = result_of({seg("Other")});
  auto again = save_transcript_file(path("a.txt"), other);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "file already exists, choose another output_path: " + path("a.txt"));
  EXPECT_EQ(kv::testing::read_file(dir / "a.txt"), "Speaker 1:\nHello\nWorld\n");

  // A link at the name, dangling or not, is refused; its target is not created.
  fs::create_symlink(dir / "target.txt", dir / "link.txt");
  auto linked = save_transcript_file(path("link.txt"), result);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "file already exists, choose another output_path: " + path("link.txt"));
  EXPECT_FALSE(fs::exists(dir / "target.txt"));
}

std::vector<history::HistoryRecord> records(std::size_t n) {
  std::vector<history::HistoryRecord> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i].task_id = "t" + std::to_string(i);
    out[i].file_name = "f" + std::to_string(i) + ".wav";
    out[i].file_path = "/m/" + out[i].file_name;
    out[i].preview = "p";
  }
  return out;
}

TEST(ListPage, OffsetsLimitsAndNextOffset) {
  const auto r = records(25);
  struct Case {
    std::uint64_t offset, limit;
    std::size_t items;
    std::optional<std::uint64_t> next;
  };
  const std::vector<Case> cases = {
      {20, 10, 5, std::nullopt},         {0, 10, 10, 10},
      {30, 10, 0, std::nullopt},         {0, 0, 1, 1},
      {0, 100, 25, std::nullopt},        {24, 1, 1, std::nullopt},
      {UINT64_MAX, 50, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto page = mcp_list_transcripts_result(r, r.size(), c.offset, c.limit);
    EXPECT_EQ(page["items"].size(), c.items) << c.offset << "/" << c.limit;
    EXPECT_EQ(page["total"], 25);
    if (c.next) {
      EXPECT_EQ(page["next_offset"], *c.next) << c.offset << "/" << c.limit;
    } else {
      EXPECT_FALSE(page.contains("next_offset")) << c.offset << "/" << c.limit;
    }
  }
  auto first = mcp_list_transcripts_result(r, r.size(), 3, 1)["items"][0];
  EXPECT_EQ(
      first.dump(),
      R"({"completed_at":")" + completed_at_text(0) +
          R"(","file_name":"f3.wav","file_path":"/m/f3.wav","file_size":null,"preview":"p","task_id":"t3"})");
}

class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneScope() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(ListPage, CompletedAtInTheMachinesZone) {
  {
    ZoneScope utc("UTC");
    EXPECT_EQ(completed_at_text(0), "1970-01-01 00:00");
    EXPECT_EQ(completed_at_text(1'741'943'100'999), "2025-03-14 09:05");
  }
  {
    ZoneScope shanghai("Asia/Shanghai");
    EXPECT_EQ(completed_at_text(0), "1970-01-01 08:00");
  }
  EXPECT_EQ(completed_at_text(UINT64_MAX), "");
}

TEST(CharCount, ScalarValuesNotBytes) {
  EXPECT_EQ(count_chars("abc"), 3u);
  EXPECT_EQ(count_chars("\xE4\xB8\xAD\xE6\x96\x87"), 2u);
  EXPECT_EQ(count_chars("\xEF\xBB\xBF"), 1u);
}

}  // namespace
}  // namespace kv::mcp
