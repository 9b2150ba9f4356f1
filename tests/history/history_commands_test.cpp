/*
 * Tests the history commands and the repository beneath them against SQL tables. A test stores
 * results with save, acts through call (a command by name with JSON arguments) or run(repo()...)
 * (the repository directly), then checks the answer, the rows read back with stored or scalar, and
 * the captured log lines. Raw sql brings the tables into states the normal path would refuse. Log
 * captures are opened after the set-up saves, so that the counted lines belong to the step under
 * test.
 */
#include "history/history_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>

#include "base/log.h"
#include "history_test_support.h"
#include "support/temp_dir.h"

namespace kv::history {
namespace {

using testing::HistoryTest;
using testing::make_result;
using Json = nlohmann::json;

// n counts pieces, not bytes: repeat("字", 30) is 30 characters but 90 bytes of UTF-8, which is
// what lets the tests tell a limit in characters from one in bytes.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The object form of an edit. The command also takes a pair [id, text], which the edit test writes
// out by hand.
Json edit(const std::string& id, const std::string& text) { return {{"id", id}, {"text", text}}; }

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "字", stored as E5 AD 97,
// counts once. The result is a character count only for valid UTF-8.
std::size_t chars(const std::string& s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// --- save, get, list -------------------------------------------------------

TEST_F(HistoryTest, SavedResultComesBackByteExact) {
  TranscriptionResult r = make_result("t-exact");
  r.file_path = "/home/u/录音 \"1\".mp4";
  r.file_name = "录音 \"1\".mp4";
  r.file_kind = FileKind::Video;
  r.file_size = std::nullopt;
  r.created_at_ms = 1741327509000;
  r.completed_at_ms = 1741327510123;
  // The three segments cover a named speaker, a numbered speaker without a name, and no speaker at
  // all with an empty text and zero length (2400 to 2400). Quotes and a newline in the second one
  // exercise the escaping.
  r.segments = {{"seg-1", 0, 1200, 1, std::string("王老师"), "大家好。"},
                {"seg-2", 1200, 2400, 2, std::nullopt, "Hello, \"world\"\n"},
                {"seg-3", 2400, 2400, std::nullopt, std::nullopt, ""}};
  save(r);

  auto out = call("get_transcription_result", {{"taskId", "t-exact"}});
  ASSERT_TRUE(out.resolved) << out.value.dump();
  // Comparing the dumped text instead of parsed values also pins the order of the keys, and that
  // absent values are written as null and not left out.
  EXPECT_EQ(out.value.dump(),
            R"({"task_id":"t-exact","file_path":"/home/u/录音 \"1\".mp4",)"
            R"("file_name":"录音 \"1\".mp4","file_kind":"video","file_size":null,"segments":[)"
            R"({"id":"seg-1","start_ms":0,"end_ms":1200,"speaker":1,"speaker_name":"王老师",)"
            R"("text":"大家好。"},)"
            R"({"id":"seg-2","start_ms":1200,"end_ms":2400,"speaker":2,"speaker_name":null,)"
            R"("text":"Hello, \"world\"\n"},)"
            R"({"id":"seg-3","start_ms":2400,"end_ms":2400,"speaker":null,"speaker_name":null,)"
            R"("text":""}],"created_at_ms":1741327509000,"completed_at_ms":1741327510123})");
  EXPECT_EQ(stored("t-exact"), r);

  auto missing = call("get_transcription_result", {{"taskId", "nope"}});
  EXPECT_EQ(missing.value, Json({{"code", "410004"}, {"message", "转录结果不存在"}}));
  auto padded = call("get_transcription_result", {{"taskId", " t-exact"}});
  EXPECT_EQ(padded.code(), "410004") << "ids are used as sent";
}

// A record written by an older build may hold bytes that are not UTF-8 (a
// recogniser's run cut inside a character): it opens, with U+FFFD in their
// place, and no new one is stored that way.
TEST_F(HistoryTest, StoredBytesThatAreNotUtf8ReadAsReplacementCharacters) {
  // The SQL below addresses segments by the ids make_result gives them, the task id followed by
  // -s0, -s1 and so on.
  save(make_result("t-bytes", {"placeholder", "second"}));
  // "MARKER E4 B8 good text", a speaker name "An FF", a file name "a FF .wav".
  sql("UPDATE transcription_segments SET text = CAST(X'4D41524B4552E4B820676F6F642074657874' AS "
      "TEXT) WHERE id = 't-bytes-s0'; "
      "UPDATE transcription_segments SET speaker = 1, speaker_name = CAST(X'416EFF' AS TEXT) "
      "WHERE id = 't-bytes-s1'; "
      "UPDATE transcription_results SET file_name = CAST(X'61FF2E776176' AS TEXT) "
      "WHERE task_id = 't-bytes'");
  auto out = call("get_transcription_result", {{"taskId", "t-bytes"}});
  ASSERT_TRUE(out.resolved);
  std::string written;
  // nlohmann's dump throws by default on a string that is not valid UTF-8, so a raw byte that
  // reached the answer would already fail here.
  ASSERT_NO_THROW(written = out.value.dump()) << "the answer can be written as JSON";
  // E4 B8 is the start of a three-byte character; each of its two bytes gets its own U+FFFD, not
  // one mark for the pair.
  EXPECT_EQ(out.value["segments"][0]["text"], "MARKER\uFFFD\uFFFD good text");
  EXPECT_EQ(out.value["segments"][1]["speaker_name"], "An\uFFFD");
  EXPECT_EQ(out.value["file_name"], "a\uFFFD.wav");

  auto list = call("list_history");
  ASSERT_TRUE(list.resolved);
  ASSERT_NO_THROW(written = list.value.dump());
  EXPECT_EQ(list.value[0]["preview"], "MARKER\uFFFD\uFFFD good text second");
  // A preview cut inside a character drops that character.
  sql("UPDATE transcription_segments SET text = CAST(X'" + std::string(238, '4') +
      "E4B8' AS TEXT) WHERE id = 't-bytes-s0'");
  list = call("list_history");
  ASSERT_NO_THROW(written = list.value.dump());
  // 238 hex digits "4" make 119 bytes 0x44, the letter D. The cut character E4 B8 would be the
  // 120th and last one the preview has room for; it is dropped, leaving 119 characters and no
  // U+FFFD at the end.
  EXPECT_EQ(list.value[0]["preview"], std::string(119, 'D'));

  // Saving such text stores UTF-8.
  save(make_result("t-new", {"MARKER\xE4\xB8 good text"}));
  // SQLite yields 1 when the comparison holds. EFBFBD is U+FFFD in UTF-8, here twice, for E4 and
  // for B8. Looking at the stored bytes matters, since a read through a command replaces bad bytes
  // too and could not show which side did it.
  EXPECT_EQ(scalar("SELECT hex(text) = '4D41524B4552EFBFBDEFBFBD20676F6F642074657874' FROM "
                   "transcription_segments WHERE id = 't-new-s0'"),
            1);
}

TEST_F(HistoryTest, ListIsNewestFirstWithItsPreview) {
  // Ten segments of 30 characters (300 in all) and an eleventh.
  std::vector<std::string> long_texts(10, repeat("字", 30));
  long_texts.push_back("ELEVENTH");
  // The last argument is the completion time. The saves run in the order 2000, 3000, 1000, so
  // neither insertion order nor its reverse matches the expected list, and only sorting by time
  // passes.
  save(make_result("t-long", long_texts, 2000));
  std::vector<std::string> short_texts;
  for (int i = 0; i < 11; ++i) short_texts.push_back("w" + std::to_string(i));
  save(make_result("t-short", short_texts, 3000));
  save(make_result("t-empty", {}, 1000));

  auto out = call("list_history");
  ASSERT_TRUE(out.resolved);
  ASSERT_EQ(out.value.size(), 3u);
  EXPECT_EQ(out.value[0]["task_id"], "t-short");
  EXPECT_EQ(out.value[1]["task_id"], "t-long");
  EXPECT_EQ(out.value[2]["task_id"], "t-empty");

  // Eleven texts w0 to w10 were saved. They are far below the length limit, so it is the limit on
  // segments that leaves w10 out.
  EXPECT_EQ(out.value[0]["preview"], "w0 w1 w2 w3 w4 w5 w6 w7 w8 w9") << "ten segments only";
  const std::string preview = out.value[1]["preview"];
  // The limit counts characters and includes the joining spaces: three segments of 30 and three
  // spaces make 93, which leaves 27 of the fourth. In bytes the same preview is 117 * 3 + 3 = 354
  // long.
  EXPECT_EQ(chars(preview), 120u);
  EXPECT_EQ(preview, repeat("字", 30) + " " + repeat("字", 30) + " " + repeat("字", 30) + " " +
                         repeat("字", 27));
  EXPECT_EQ(preview.find("ELEVENTH"), std::string::npos);
  EXPECT_EQ(out.value[2]["preview"], "");
  EXPECT_EQ(out.value[2].dump(),
            R"({"task_id":"t-empty","file_path":"/media/t-empty.wav","file_name":"t-empty.wav",)"
            R"("file_kind":"audio","file_size":1234,"created_at_ms":500,"completed_at_ms":1000,)"
            R"("preview":""})");

  // A result without segments still has a summary: zeros and false, not an error.
  auto summary = run(repo().result_summary("t-empty"));
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(*summary, (ResultSummary{0, 0, false}));
}

TEST_F(HistoryTest, SummaryCountsSpeakersAndNames) {
  TranscriptionResult r = make_result("t-sum", {"a", "b", "c", "d"});
  r.segments[0].speaker = 1;
  r.segments[1].speaker = 2;
  r.segments[2].speaker = 1;
  r.segments[3].end_ms = 9000;
  save(r);
  auto s = run(repo().result_summary("t-sum"));
  ASSERT_TRUE(s.ok());
  // The values are the duration, the number of different speakers and whether a name is set.
  // Segment 3 ends at 9000, and speakers 1, 2, 1 and none make two, as a repeated speaker counts
  // once and a missing one not at all.
  EXPECT_EQ(*s, (ResultSummary{9000, 2, false}));
  r = make_result("t-named", {"a"});
  r.segments[0].speaker = 4;
  r.segments[0].speaker_name = "Bo";
  save(r);
  // Speaker number 4 alone counts as one speaker: the figure is a count, not the highest number.
  // The single segment ends at 1000.
  EXPECT_EQ(*run(repo().result_summary("t-named")), (ResultSummary{1000, 1, true}));
}

TEST_F(HistoryTest, SameTaskIdTwiceKeepsTheFirst) {
  save(make_result("t-dup", {"first"}));
  log::ScopedCapture logs;
  auto again = run(repo().save_result(make_result("t-dup", {"second", "more"})));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code(), "410900");
  EXPECT_EQ(again.error().message(), "历史记录操作失败");
  // The failure is that of the result row itself, not of a segment. SQLite's own text, with the
  // word UNIQUE, goes to the log, while the caller gets only the general code and message.
  auto warn = logs->matching("[history][repository] failed error=insert result failed: ");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, log::Level::Warn);
  EXPECT_EQ(warn[0].target, "kestrovale_lib::history::error");
  EXPECT_NE(warn[0].message.find("UNIQUE"), std::string::npos) << warn[0].message;
  // The refused result had two segments, so a count of 1 shows that none of them was attached to
  // the record already there.
  EXPECT_EQ(stored("t-dup").segments.size(), 1u);
  EXPECT_EQ(stored("t-dup").segments[0].text, "first");
}

// The spoilt segment is the middle one of three, so the save fails after the result row and
// segment 0 have gone in. Finding both tables empty shows that the save is undone as a whole.
TEST_F(HistoryTest, SegmentBreakingACheckStoresNothing) {
  struct Case {
    const char* name;
    std::function<void(TranscriptSegment&)> spoil;
  };
  const Case cases[] = {
      {"speaker 16", [](TranscriptSegment& s) { s.speaker = 16; }},
      {"speaker 0", [](TranscriptSegment& s) { s.speaker = 0; }},
      {"end before start",
       [](TranscriptSegment& s) {
         // An end equal to its start is accepted, as the segment from 2400 to 2400 in the
         // byte-exact test shows, so 4999 against 5000 is the nearest value that must fail.
         s.start_ms = 5000;
         s.end_ms = 4999;
       }},
      {"blank speaker name", [](TranscriptSegment& s) { s.speaker_name = "   "; }},
      {"33-character speaker name", [](TranscriptSegment& s) { s.speaker_name = repeat("x", 33); }},
  };
  // The cases share one database and one task id. That works because a refused save leaves no row
  // behind; if one did, the next case would fail on the result row instead of on segment 1.
  for (const Case& c : cases) {
    TranscriptionResult r = make_result("t-bad", {"ok", "bad", "never"});
    c.spoil(r.segments[1]);
    log::ScopedCapture logs;
    auto s = run(repo().save_result(std::move(r)));
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().code(), "410900") << c.name;
    // Segments are numbered from 0 in the log, so "segment 1" is the spoilt one.
    EXPECT_EQ(logs->matching("failed error=insert segment 1 failed: ").size(), 1u) << c.name;
    EXPECT_EQ(scalar("SELECT count(*) FROM transcription_results"), 0) << c.name;
    EXPECT_EQ(scalar("SELECT count(*) FROM transcription_segments"), 0) << c.name;
  }
}

TEST_F(HistoryTest, SpeakerZeroWrittenPastTheChecksFailsTheRead) {
  save(make_result("t-zero", {"a", "b"}));
  sql("PRAGMA ignore_check_constraints = ON;"
      "UPDATE transcription_segments SET speaker = 0 WHERE id = 't-zero-s1';"
      "PRAGMA ignore_check_constraints = OFF;");
  log::ScopedCapture logs;
  auto out = call("get_transcription_result", {{"taskId", "t-zero"}});
  // One bad segment fails the whole read, although segment 0 is sound: the caller gets the general
  // error and no partial result, and the cause appears only in the log.
  EXPECT_EQ(out.value, Json({{"code", "410900"}, {"message", "历史记录操作失败"}}));
  auto warn = logs->matching("[history][repository] failed error=");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].message, "[history][repository] failed error=invalid speaker number");
  EXPECT_EQ(warn[0].level, log::Level::Warn);
}

// --- search ------------------------------------------------------------------

TEST_F(HistoryTest, SearchFindsNamesAndTextsWithAsciiCaseFolding) {
  TranscriptionResult a = make_result("t-a", {"nothing here"});
  a.file_name = "Weekly MEETING.mp3";
  save(a);
  save(make_result("t-b", {"intro", "the budget is final"}));
  TranscriptionResult c = make_result("t-c", {"Ä umlaut"});
  c.file_name = "Äpfel.wav";
  save(c);

  // The ids go into a set, so the tests do not depend on the order of the answer. EXPECT_TRUE is
  // used because ASSERT_TRUE returns without a value and would not compile in a lambda that
  // returns one.
  auto ids = [&](const std::string& q) {
    auto out = call("search_history", {{"query", q}});
    EXPECT_TRUE(out.resolved) << q;
    std::set<std::string> found;
    for (const auto& id : out.value) found.insert(id.get<std::string>());
    return found;
  };
  using Set = std::set<std::string>;
  // t-a matches by its file name alone and t-b, in the next check, by the text of its second
  // segment, so both sources are searched.
  EXPECT_EQ(ids("meeting"), Set({"t-a"}));
  EXPECT_EQ(ids("  BUDGET  "), Set({"t-b"})) << "trimmed, ASCII case folded";
  EXPECT_EQ(ids("Ä"), Set({"t-c"}));
  EXPECT_EQ(ids("ä"), Set({})) << "letters outside ASCII match only in the same case";
  EXPECT_EQ(ids("äpfel"), Set({}));
  // A query that is empty after trimming matches all results. The ideographic space U+3000 is
  // trimmed like an ASCII blank.
  EXPECT_EQ(ids("   "), Set({"t-a", "t-b", "t-c"}));
  EXPECT_EQ(ids("\u3000"), Set({"t-a", "t-b", "t-c"}));
  EXPECT_EQ(ids(""), Set({"t-a", "t-b", "t-c"}));
  EXPECT_EQ(ids("zzz"), Set({}));
}

TEST_F(HistoryTest, QuotesWildcardsAndSqlInInputStayLiteral) {
  const std::vector<std::string> specials = {
      "'", "%", "_", "\"", "a\",\"b", "'); DROP TABLE transcription_results; --"};
  // Each special text lies in one result's name, another's segment text and a
  // segment id; a plain result holds none of them.
  save(make_result("plain", {"nothing special"}));
  // Adds a name-i and a text-i result for each special text, with the text in the file name of one
  // and in the segment of the other, so a hit shows where it came from.
  for (std::size_t i = 0; i < specials.size(); ++i) {
    TranscriptionResult named = make_result("name-" + std::to_string(i), {"x"});
    named.file_name = "n" + specials[i] + ".wav";
    save(named);
    TranscriptionResult texted = make_result("text-" + std::to_string(i), {"t" + specials[i]});
    texted.segments[0].id = "id" + specials[i];
    texted.segments[0].speaker = 1;
    save(texted);
  }
  // The order of the list matters to the check on "plain", which each round may rename to hold the
  // current text. A later text must not occur inside an earlier one: with the DROP TABLE text
  // before "_", plain's new name would contain an underscore and be found rightly.
  for (std::size_t i = 0; i < specials.size(); ++i) {
    auto out = call("search_history", {{"query", specials[i]}});
    ASSERT_TRUE(out.resolved) << specials[i];
    std::set<std::string> found;
    for (const auto& id : out.value) found.insert(id.get<std::string>());
    // Every result containing the text, whatever the others hold.
    std::set<std::string> expected;
    // The special texts overlap, so the expected set is worked out by substring search and not
    // taken as pair i alone. A single quote occurs also in the DROP TABLE text, as does the
    // underscore, and a double quote also in the fifth text.
    for (std::size_t j = 0; j < specials.size(); ++j) {
      if (("n" + specials[j] + ".wav").find(specials[i]) != std::string::npos)
        expected.insert("name-" + std::to_string(j));
      if (("t" + specials[j]).find(specials[i]) != std::string::npos)
        expected.insert("text-" + std::to_string(j));
    }
    EXPECT_EQ(found, expected) << specials[i];
    // As a LIKE wildcard, "%" or "_" would match this result too.
    EXPECT_FALSE(found.count("plain")) << specials[i];

    // The id in json_each names that one segment.
    auto renamed =
        call("rename_transcription_speaker", {{"taskId", "text-" + std::to_string(i)},
                                              {"segmentIds", Json::array({"id" + specials[i]})},
                                              {"name", "S" + specials[i].substr(0, 20)},
                                              {"applyToAll", false}});
    // The new name is cut to "S" and 20 characters because the DROP TABLE text is 40 long, and a
    // name of 33 characters is refused with 410006.
    ASSERT_TRUE(renamed.resolved) << specials[i] << renamed.value.dump();
    EXPECT_EQ(renamed.value, Json::array({"id" + specials[i]}));
    EXPECT_EQ(stored("text-" + std::to_string(i)).segments[0].speaker_name,
              "S" + specials[i].substr(0, 20));

    auto ren =
        call("rename_history_record", {{"taskId", "plain"}, {"fileName", "p" + specials[i] + "x"}});
    if (specials[i] == "\"" || specials[i] == "a\",\"b") {
      EXPECT_EQ(ren.code(), "410003") << "a double quote is not allowed in file names";
    } else {
      EXPECT_TRUE(ren.resolved) << specials[i];
      EXPECT_EQ(stored("plain").file_name, "p" + specials[i] + "x");
    }
  }
  // One plain result and two for each of the six texts make 13, with one segment each. The count
  // also shows that the table named in the DROP TABLE text is still there.
  EXPECT_EQ(scalar("SELECT count(*) FROM transcription_results"),
            static_cast<std::int64_t>(1 + 2 * specials.size()));
  EXPECT_EQ(scalar("SELECT count(*) FROM transcription_segments"),
            static_cast<std::int64_t>(1 + 2 * specials.size()));
}

// --- speaker rename --------------------------------------------------------

// s0 speaker 1, s1 speaker 1, s2 speaker 1 named "Bob", s3 speaker 2, s4 none.
TranscriptionResult speakers_result(const std::string& id) {
  TranscriptionResult r = make_result(id, {"a", "b", "c", "d", "e"});
  r.segments[0].speaker = 1;
  r.segments[1].speaker = 1;
  r.segments[2].speaker = 1;
  r.segments[2].speaker_name = "Bob";
  r.segments[3].speaker = 2;
  return r;
}

TEST_F(HistoryTest, SpeakerRenameRefusalsChangeNothing) {
  save(speakers_result("t-spk"));
  save(speakers_result("t-other"));
  const TranscriptionResult before = stored("t-spk");
  // Where a selection mixes a valid id with one that spoils it, the valid t-spk-s0 comes first, so
  // a rename applied id by id would leave "Zed" behind.
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"two speakers", {"t-spk-s0", "t-spk-s3"}},
      {"one speaker under two names", {"t-spk-s0", "t-spk-s2"}},
      {"an id of another result", {"t-spk-s0", "t-other-s1"}},
      {"an unknown id", {"t-spk-s0", "missing"}},
      {"an id twice", {"t-spk-s0", "t-spk-s0"}},
      {"no ids", {}},
      {"no speaker number", {"t-spk-s4"}},
  };
  for (const auto& [name, ids] : cases) {
    // Tried with both values, as applyToAll must not turn a refused selection into an accepted
    // one.
    for (bool all : {false, true}) {
      auto out =
          call("rename_transcription_speaker",
               {{"taskId", "t-spk"}, {"segmentIds", ids}, {"name", "Zed"}, {"applyToAll", all}});
      EXPECT_EQ(out.value, Json({{"code", "410008"}, {"message", "该说话人不存在"}}))
          << name << " all=" << all;
    }
  }
  // One comparison after all 14 calls (seven selections, two flags) covers the whole result, not
  // only the names.
  EXPECT_EQ(stored("t-spk"), before);
}

TEST_F(HistoryTest, SpeakerRenameOfTheSelectionOrOfTheWholeSpeaker) {
  save(speakers_result("t-r"));
  log::ScopedCapture logs;
  // Selected only.
  auto out = call("rename_transcription_speaker", {{"taskId", "t-r"},
                                                   {"segmentIds", Json::array({"t-r-s1"})},
                                                   {"name", "  Ann  "},
                                                   {"applyToAll", false}});
  ASSERT_TRUE(out.resolved) << out.value.dump();
  EXPECT_EQ(out.value, Json::array({"t-r-s1"}));
  EXPECT_EQ(logs->matching("[history][command] speaker_renamed task_id=t-r segments=1 "
                           "apply_to_all=false")
                .size(),
            1u);
  auto r = stored("t-r");
  // s0 has the same speaker as s1 but was not selected, so without applyToAll it stays unnamed.
  EXPECT_EQ(r.segments[0].speaker_name, std::nullopt);
  EXPECT_EQ(r.segments[1].speaker_name, "Ann") << "stored trimmed";

  // The whole speaker under the same (null) old name: s0 only, as s1 is now Ann.
  out = call("rename_transcription_speaker", {{"taskId", "t-r"},
                                              {"segmentIds", Json::array({"t-r-s0"})},
                                              {"name", "Cy"},
                                              {"applyToAll", true}});
  ASSERT_TRUE(out.resolved);
  EXPECT_EQ(out.value, Json::array({"t-r-s0"}));

  // A fresh result: s0 and s1 share speaker 1 without a name, s2 is Bob.
  save(speakers_result("t-all"));
  out = call("rename_transcription_speaker", {{"taskId", "t-all"},
                                              {"segmentIds", Json::array({"t-all-s0"})},
                                              {"name", "Dee"},
                                              {"applyToAll", true}});
  ASSERT_TRUE(out.resolved);
  std::set<std::string> changed;
  for (const auto& id : out.value) changed.insert(id.get<std::string>());
  // s0 has no name, so the old name to match is null. In SQL, NULL = NULL is not true, and a plain
  // comparison of old names would miss both segments. The set keeps the order of the returned ids
  // out of the check.
  EXPECT_EQ(changed, (std::set<std::string>{"t-all-s0", "t-all-s1"}));
  EXPECT_EQ(logs->matching("speaker_renamed task_id=t-all segments=2 apply_to_all=true").size(),
            1u);
  r = stored("t-all");
  EXPECT_EQ(r.segments[0].speaker_name, "Dee");
  EXPECT_EQ(r.segments[1].speaker_name, "Dee") << "unselected, same speaker and old name";
  EXPECT_EQ(r.segments[2].speaker_name, "Bob") << "already named otherwise";
  EXPECT_EQ(r.segments[3].speaker_name, std::nullopt) << "another speaker";

  // A non-null old name with applyToAll.
  out = call("rename_transcription_speaker", {{"taskId", "t-all"},
                                              {"segmentIds", Json::array({"t-all-s2"})},
                                              {"name", "Rob"},
                                              {"applyToAll", true}});
  // Only s2 is still "Bob". s0 and s1 have the same speaker but became "Dee" above, so they must
  // not be in the answer.
  EXPECT_EQ(out.value, Json::array({"t-all-s2"}));
  EXPECT_EQ(stored("t-all").segments[2].speaker_name, "Rob");
}

TEST_F(HistoryTest, SpeakerNameIsValidatedBeforeTheRepository) {
  save(speakers_result("t-v"));
  log::ScopedCapture logs;
  const std::pair<std::string, const char*> cases[] = {
      {"   ", "410005"}, {repeat("n", 33), "410006"}, {"a\u2028b", "410007"}};
  // The task does not exist and the selection is empty, which on its own would give 410008.
  // Getting the code for the name instead shows that the name is checked first.
  for (const auto& [name, code] : cases) {
    auto out = call("rename_transcription_speaker", {{"taskId", "missing-task"},
                                                     {"segmentIds", Json::array()},
                                                     {"name", name},
                                                     {"applyToAll", false}});
    EXPECT_EQ(out.code(), code) << name;
  }
  EXPECT_TRUE(logs->matching("[history]").empty()) << "no line of the command or repository";
}

// --- segment text edits ------------------------------------------------------

TEST_F(HistoryTest, EditsAreAllOrNothing) {
  save(make_result("t-e", {"one", "two", "three"}));
  log::ScopedCapture logs;
  auto out =
      call("update_transcription_segment_texts",
           {{"taskId", "t-e"},
            {"edits",
             Json::array({edit("t-e-s0", "ONE"), edit("t-e-s1", "TWO"), edit("unknown", "X")})}});
  // The unknown id comes last, after two edits that would succeed alone, so the unchanged texts
  // below show that those are undone. The code is the same one as for a missing result.
  EXPECT_EQ(out.value, Json({{"code", "410004"}, {"message", "转录结果不存在"}}));
  auto r = stored("t-e");
  EXPECT_EQ(r.segments[0].text, "one");
  EXPECT_EQ(r.segments[1].text, "two");
  // The line is logged for a completed update only.
  EXPECT_TRUE(logs->matching("segment_texts_updated").empty());

  // A segment of another result is unknown here too.
  save(make_result("t-f", {"f"}));
  out = call("update_transcription_segment_texts",
             {{"taskId", "t-e"}, {"edits", Json::array({edit("t-f-s0", "X")})}});
  EXPECT_EQ(out.code(), "410004");
  EXPECT_EQ(stored("t-f").segments[0].text, "f");

  // Both forms, texts stored as given.
  out = call("update_transcription_segment_texts",
             {{"taskId", "t-e"},
              {"edits", Json::array({edit("t-e-s0", "  ONE  "), Json::array({"t-e-s2", ""})})}});
  // One request mixes an object and a pair. The spaces around "ONE" and the empty text are kept:
  // segment texts are not trimmed or refused as speaker names and file names are.
  ASSERT_TRUE(out.resolved) << out.value.dump();
  EXPECT_EQ(out.value, nullptr);
  r = stored("t-e");
  EXPECT_EQ(r.segments[0].text, "  ONE  ");
  EXPECT_EQ(r.segments[1].text, "two");
  EXPECT_EQ(r.segments[2].text, "");
  EXPECT_EQ(
      logs->matching("[history][command] segment_texts_updated task_id=t-e segments=2").size(), 1u);

  // An empty list of edits succeeds without looking for the task, hence the same answer for an id
  // that was never stored.
  for (const char* task : {"t-e", "never-stored"}) {
    out = call("update_transcription_segment_texts", {{"taskId", task}, {"edits", Json::array()}});
    EXPECT_TRUE(out.resolved) << task;
    EXPECT_EQ(out.value, nullptr);
  }
}

TEST_F(HistoryTest, MalformedArgumentsAreRefusedBeforeTheCommandRuns) {
  save(make_result("t-m", {"keep"}));
  log::ScopedCapture logs;
  // The third case puts a valid edit before the malformed one. As the text is still "keep" at the
  // end, the whole list is read before anything is written. The last case leaves out the task id,
  // where the message names the missing key and not a type.
  const std::pair<Json, std::string> cases[] = {
      {{{"taskId", "t-m"}, {"edits", Json::array({Json{{"id", "t-m-s0"}}})}},
       "invalid args `edits` for command `update_transcription_segment_texts`: missing field "
       "`text`"},
      {{{"taskId", "t-m"}, {"edits", Json::array({Json{{"id", 7}, {"text", "x"}}})}},
       "invalid args `edits` for command `update_transcription_segment_texts`: invalid type: "
       "integer `7`, expected a string"},
      {{{"taskId", "t-m"}, {"edits", Json::array({edit("t-m-s0", "new"), 5})}},
       "invalid args `edits` for command `update_transcription_segment_texts`: invalid type: "
       "integer `5`, expected struct SegmentTextEdit"},
      {{{"taskId", "t-m"}, {"edits", "x"}},
       "invalid args `edits` for command `update_transcription_segment_texts`: invalid type: "
       "string \"x\", expected a sequence"},
      {{{"edits", Json::array()}},
       "invalid args `taskId` for command `update_transcription_segment_texts`: command "
       "update_transcription_segment_texts missing required key taskId"},
  };
  for (const auto& [args, text] : cases) {
    auto out = call("update_transcription_segment_texts", args);
    // These refusals are plain text and not the object with code and message that the commands
    // themselves answer with.
    EXPECT_EQ(out.text(), text) << args.dump();
  }
  EXPECT_TRUE(logs->matching("[history]").empty()) << "no command ran";
  EXPECT_EQ(stored("t-m").segments[0].text, "keep");

  // A missing applyToAll is refused; it does not fall back to false.
  auto out = call("rename_transcription_speaker",
                  {{"taskId", "t-m"}, {"segmentIds", Json::array({"t-m-s0"})}, {"name", "A"}});
  EXPECT_EQ(out.text(),
            "invalid args `applyToAll` for command `rename_transcription_speaker`: command "
            "rename_transcription_speaker missing required key applyToAll");
  out = call("rename_history_record", {{"taskId", "t-m"}, {"fileName", 3}});
  EXPECT_EQ(out.text(),
            "invalid args `fileName` for command `rename_history_record`: invalid type: integer "
            "`3`, expected a string");
}

// --- rename and delete -------------------------------------------------------

TEST_F(HistoryTest, RenameStoresTheValidatedName) {
  save(make_result("t-n", {"x"}));
  log::ScopedCapture logs;
  // The surrounding spaces are trimmed before the name is stored, and the log line carries the
  // trimmed form too.
  auto out = call("rename_history_record", {{"taskId", "t-n"}, {"fileName", "  新名字.mp3  "}});
  ASSERT_TRUE(out.resolved);
  EXPECT_EQ(out.value, nullptr);
  EXPECT_EQ(stored("t-n").file_name, "新名字.mp3");
  EXPECT_EQ(logs->matching("[history][command] rename_history_record t-n 新名字.mp3").size(), 1u);

  const std::pair<std::string, const char*> refused[] = {
      {"   ", "410001"}, {repeat("a", 256), "410002"}, {"a:b", "410003"}};
  // The record exists, so each code here comes from the check of the name: blank, 256 characters
  // long, or holding a colon.
  for (const auto& [name, code] : refused) {
    out = call("rename_history_record", {{"taskId", "t-n"}, {"fileName", name}});
    EXPECT_EQ(out.code(), code) << name;
  }
  EXPECT_EQ(stored("t-n").file_name, "新名字.mp3");
  out = call("rename_history_record", {{"taskId", "unknown"}, {"fileName", "ok.wav"}});
  EXPECT_EQ(out.value, Json({{"code", "410004"}, {"message", "转录结果不存在"}}));
  // The same name again still matches its row.
  out = call("rename_history_record", {{"taskId", "t-n"}, {"fileName", "新名字.mp3"}});
  EXPECT_TRUE(out.resolved);
}

TEST_F(HistoryTest, DeleteTakesSegmentsAndAiResultsAndKeepsUsageAndImportedFiles) {
  kv::testing::TempDir media("kv-media");
  // The file lies in a temporary directory of the test's own, standing for media the user picked,
  // which the program does not own.
  const auto imported = media / "talk.mp3";
  kv::testing::write_file(imported, "ID3");
  TranscriptionResult r = make_result("t-d", {"a", "b"});
  r.file_path = imported.string();
  save(r);
  save(make_result("t-keep", {"k"}));
  // Both tasks get an AI result, so the counts below show that the delete removes the rows of t-d
  // and leaves those of t-keep.
  sql("INSERT INTO ai_results (task_id, markdown, provider, model, generated_at_ms) "
      "VALUES ('t-d', '# m', 'official', 'm', 1), ('t-keep', '# k', 'official', 'm', 1);"
      "INSERT INTO ai_scene_results (task_id, scene, markdown, provider, model, generated_at_ms, "
      "source_generated_at_ms) VALUES ('t-d', 'meeting', '# s', 'official', 'm', 1, 1);");
  // Recorded before the deletes, so that the statistics at the end can show the counters do not
  // shrink with the history.
  run(repo().record_usage(UsageSource::File, 61000));
  run(repo().record_usage(UsageSource::Recording, 5000));

  log::ScopedCapture logs;
  auto out = call("delete_history_record", {{"taskId", "t-d"}});
  ASSERT_TRUE(out.resolved) << out.value.dump();
  EXPECT_EQ(out.value, nullptr);
  EXPECT_EQ(logs->matching("[history][command] delete_history_record t-d").size(), 1u);
  EXPECT_EQ(logs->matching("[task][source] skip_remove_unowned").size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(imported)) << "imported files are never deleted";
  EXPECT_EQ(scalar("SELECT count(*) FROM transcription_segments WHERE task_id = 't-d'"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM ai_results WHERE task_id = 't-d'"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM ai_scene_results WHERE task_id = 't-d'"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM ai_results"), 1);
  EXPECT_EQ(stored("t-keep").segments.size(), 1u);
  // Reading the deleted record gives the same code as reading one that never existed.
  EXPECT_EQ(call("get_transcription_result", {{"taskId", "t-d"}}).code(), "410004");

  out = call("delete_history_record", {{"taskId", "t-keep"}});
  ASSERT_TRUE(out.resolved);
  // Asked for once both records are gone: the counters are kept apart from the results, and 61000
  // and 5000 are still there in full.
  out = call("get_usage_stats");
  EXPECT_EQ(out.value.dump(), R"({"file_count":1,"file_duration_ms":61000,"recording_count":1,)"
                              R"("recording_duration_ms":5000})");
  out = call("list_history");
  EXPECT_EQ(out.value, Json::array());

  // The earlier deletes wrote [task][source] lines, which would spoil the check for none below.
  // Deleting an unknown id succeeds, so a delete can be repeated without an error.
  logs->clear();
  out = call("delete_history_record", {{"taskId", "never"}});
  EXPECT_TRUE(out.resolved);
  EXPECT_EQ(out.value, nullptr);
  EXPECT_TRUE(logs->matching("[task][source]").empty()) << "no path, no file touched";
}

TEST_F(HistoryTest, UsageCountersAddUpAndSurviveARefusedWrite) {
  run(repo().record_usage(UsageSource::File, 1000));
  run(repo().record_usage(UsageSource::File, 2500));
  // A duration past the signed range is counted as the largest value, never
  // as a negative one that would lower the counter.
  run(repo().record_usage(UsageSource::Recording, 18446744073709551615ull));
  auto u = run(repo().load_usage_stats());
  ASSERT_TRUE(u.ok());
  // Two files give 1000 + 2500 = 3500. The recording's 2^64 - 1 ms is held at 2^63 - 1, the
  // largest signed 64-bit value, and still counts as one recording.
  EXPECT_EQ(*u, (UsageStats{2, 3500, 1, 9223372036854775807ull}));

  // The trigger aborts updates of usage_stats, which gives the repository a real SQLite error to
  // deal with.
  sql("CREATE TRIGGER refuse_usage BEFORE UPDATE ON usage_stats "
      "BEGIN SELECT RAISE(ABORT, 'usage is read-only'); END;");
  log::ScopedCapture logs;
  // A failed count is only logged, as a warning that names the source and SQLite's reason; nothing
  // is checked on the call itself. The totals at the end are the old ones, so neither the count
  // nor the duration was written.
  run(repo().record_usage(UsageSource::File, 7000));
  auto warn = logs->matching("[history][repository] usage_stats_update_failed source=file error=");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, log::Level::Warn);
  EXPECT_EQ(warn[0].target, "kestrovale_lib::history::repository");
  EXPECT_NE(warn[0].message.find("usage is read-only"), std::string::npos);
  EXPECT_TRUE(logs->matching("[history][repository] failed").empty()) << "no HistoryError made";
  EXPECT_EQ(*run(repo().load_usage_stats()), (UsageStats{2, 3500, 1, 9223372036854775807ull}));
}

// --- concurrency -------------------------------------------------------------

TEST_F(HistoryTest, ConcurrentSavesAndRenamesAllSucceed) {
  // These records are stored one by one beforehand, so that each rename below has a row to find
  // while the new saves are running.
  for (int i = 0; i < 8; ++i) save(make_result("base-" + std::to_string(i), {"x"}));
  std::vector<std::future<Status>> saves;
  std::vector<std::shared_ptr<std::promise<ipc::Answer>>> renames;
  std::vector<std::future<ipc::Answer>> answers;
  for (int i = 0; i < 8; ++i) {
    std::vector<std::string> texts(50, "segment " + std::to_string(i));
    // The save is started without waiting for it, and the rename below is sent at once, so both
    // kinds of write compete for the database.
    saves.push_back(t.core->runtime().spawn_future(
        repo().save_result(make_result("c-" + std::to_string(i), texts))));
    // std::promise cannot be copied, and the answer may come after this round of the loop has
    // ended. The shared pointer captured by the responder keeps the promise alive until then.
    auto p = std::make_shared<std::promise<ipc::Answer>>();
    answers.push_back(p->get_future());
    t.core->invoke_async("rename_history_record",
                         ipc::InvokeBody::json({{"taskId", "base-" + std::to_string(i)},
                                                {"fileName", "renamed " + std::to_string(i)}}),
                         ipc::Responder([p](ipc::Answer a) { p->set_value(std::move(a)); }));
  }
  // get() blocks until the save has finished. All saves and renames are waited for before the rows
  // are read, or the checks below could run too early.
  for (auto& f : saves) {
    Status s = f.get();
    EXPECT_TRUE(s.ok()) << (s ? "" : s.error().debug());
  }
  for (auto& a : answers) EXPECT_TRUE(a.get().resolved);
  for (int i = 0; i < 8; ++i) {
    // All 50 segments must be there: writes that got in each other's way could leave a result
    // short even though its save reported success.
    EXPECT_EQ(stored("c-" + std::to_string(i)).segments.size(), 50u);
    EXPECT_EQ(stored("base-" + std::to_string(i)).file_name, "renamed " + std::to_string(i));
  }
}

}  // namespace
}  // namespace kv::history
