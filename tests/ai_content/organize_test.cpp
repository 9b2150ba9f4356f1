// The text side of an organise run: lines, weights, outline reading, batch
// cuts, templates and round prompts.
#include "ai_content/organize/organize.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai_content/ai_content_fixtures.h"
#include "ai_content/organize/organize_texts.h"

namespace kv::ai_content {
namespace {

using history::TranscriptSegment;

TranscriptSegment seg(std::string text, std::optional<std::uint8_t> speaker = std::nullopt,
                      std::optional<std::string> name = std::nullopt) {
  TranscriptSegment s;
  s.text = std::move(text);
  s.speaker = speaker;
  s.speaker_name = std::move(name);
  return s;
}

using fixtures::repeat;

// Builds with the label "说话人". A refusal is reported with its code and gives an empty list, so the
// caller's comparison fails too.
std::vector<std::string> lines_of(std::vector<TranscriptSegment> segs) {
  auto r = build_transcript_lines(segs, "说话人");
  EXPECT_TRUE(r) << ai_content_error_code(r.error());
  return r ? *r : std::vector<std::string>{};
}

TEST(TextWeight, AsciiWeighsAHalfAndTheTotalRoundsDown) {
  // Characters are counted, not bytes: "😀" weighs 1 although it takes four bytes in UTF-8. "你好
  // world" is 2 plus six halves, so 5, and "字a" is 1.5, rounded down to 1.
  const struct {
    std::string_view text;
    std::size_t weight;
  } cases[] = {{"", 0},    {"a", 0},    {"ab", 1}, {"abc", 1}, {"字", 1},
               {"字a", 1}, {"字ab", 2}, {"é", 1},  {"😀", 1},   {"你好 world", 5}};
  for (const auto& c : cases) EXPECT_EQ(text_weight(c.text), c.weight) << c.text;
  // Joined by line feeds, summed before rounding: "a\nb" is three halves.
  const std::vector<std::string> two = {"a", "b"};
  // Rounding each line first would give 0 here.
  EXPECT_EQ(text_weight(two), 1u);
  const std::vector<std::string> cjk = {"字", "字"};
  // Two characters and one line feed make 2.5, rounded down to 2.
  EXPECT_EQ(text_weight(cjk), 2u);
}

TEST(TranscriptLines, LabelsAndMergesConsecutiveSegmentsOfOneSpeaker) {
  // A space is put in only where ASCII meets ASCII: "hello" and "world" get one, while "你好" with
  // "world" and "hello" with "世界" are joined directly.
  EXPECT_EQ(lines_of({seg("你好", 2), seg("world", 2)}),
            (std::vector<std::string>{"说话人 2: 你好world"}));
  EXPECT_EQ(lines_of({seg("hello", 2), seg("world", 2)}),
            (std::vector<std::string>{"说话人 2: hello world"}));
  EXPECT_EQ(lines_of({seg("hello", 2), seg("世界", 2)}),
            (std::vector<std::string>{"说话人 2: hello世界"}));
  // Without a speaker: merged among themselves, no label.
  EXPECT_EQ(lines_of({seg(" one "), seg("two"), seg("x", 1)}),
            (std::vector<std::string>{"one two", "说话人 1: x"}));
  // A name replaces the label; another speaker starts a new line; blanks are skipped.
  EXPECT_EQ(lines_of({seg("a", 1, "Ana"), seg("\u3000\n"), seg("b", 1, "Ana"), seg("c", 3)}),
            (std::vector<std::string>{"Ana: a b", "说话人 3: c"}));
  // The first segment has a name and the second only a number. What is compared is the finished
  // label, not the fields behind it.
  EXPECT_EQ(lines_of({seg("a", 1, "说话人 1"), seg("b", 1)}),
            (std::vector<std::string>{"说话人 1: a b"}))
      << "equal label texts merge";
}

TEST(TranscriptLines, AParagraphTakesMoreTextOnlyWhileItWeighsAtMost349) {
  // The weight is checked before the text is added, so 349 takes the "x" and ends at 349.5. The
  // label is not counted: its weight of 5 would already put this line over.
  EXPECT_EQ(lines_of({seg(repeat("字", 349), 1), seg("x", 1)}),
            (std::vector<std::string>{"说话人 1: " + repeat("字", 349) + "x"}));
  EXPECT_EQ(lines_of({seg(repeat("字", 350), 1), seg("x", 1)}),
            (std::vector<std::string>{"说话人 1: " + repeat("字", 350), "说话人 1: x"}));
}

TEST(TranscriptLines, EmptyAndTooLongSourcesAreRefused) {
  // The second segment has a speaker, but a label alone does not make a line.
  std::vector<TranscriptSegment> blank = {seg(" "), seg("\t\n", 2)};
  auto r = build_transcript_lines(blank, "S");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AiContentError::EmptySource);
  EXPECT_EQ(build_transcript_lines({}, "S").error(), AiContentError::EmptySource);

  // 30,000 is still accepted. The segment has no speaker, so the line is just its text and the
  // weight is exact.
  std::vector<TranscriptSegment> limit = {seg(repeat("字", 30000))};
  EXPECT_TRUE(build_transcript_lines(limit, "S"));
  std::vector<TranscriptSegment> over = {seg(repeat("字", 30001))};
  auto o = build_transcript_lines(over, "S");
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error(), AiContentError::InputTooLong);
}

TEST(OrganizeJob, EightThousandIsOneRoundAndOneMoreStartsWithTheOutline) {
  // The choice is made when the job is created and kept in `single_pass`; `next_round` then
  // follows it.
  OrganizeJob at = new_organize_job({repeat("字", 8000)}, "p", "m", "f");
  EXPECT_TRUE(at.single_pass);
  auto r = next_round(at);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->progress.stage, GenerationProgress::Stage::Organizing);
  EXPECT_EQ(r->purpose, RequestPurpose::Standard);
  ASSERT_EQ(r->messages.size(), 1u);
  EXPECT_EQ(r->messages[0].role, ChatRole::User);

  OrganizeJob over = new_organize_job({repeat("字", 8001)}, "p", "m", "f");
  EXPECT_FALSE(over.single_pass);
  auto o = next_round(over);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->progress.stage, GenerationProgress::Stage::Outlining);
  EXPECT_EQ(o->purpose, RequestPurpose::Standard);
}

TEST(OrganizeJob, SinglePassSendsTheRulesAndTheLinesThenCompletes) {
  OrganizeJob job = new_organize_job({"A: one", "B: two"}, "p", "m", "f");
  auto r = next_round(job);
  ASSERT_TRUE(r);
  const std::string& prompt = r->messages[0].content;
  // `rfind` with position 0 looks only at the start, so this tests that the prompt begins with the
  // rules.
  EXPECT_EQ(prompt.rfind(std::string(kOrganizeRules), 0), 0u);
  EXPECT_NE(prompt.find("<transcript>\nA: one\nB: two\n</transcript>"), std::string::npos);
  ASSERT_TRUE(accept_round_output(job, {"# Doc", "model-x", "pid", "Name"}));
  // An empty result from `next_round` is the sign that the job is complete and can be finished.
  EXPECT_FALSE(next_round(job));
  auto doc = finish_organize_job(job);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->markdown, "# Doc");
  EXPECT_EQ(doc->model, "model-x");
  EXPECT_EQ(doc->byok_provider_id, "pid");
  EXPECT_EQ(doc->byok_provider_name, "Name");
  // A job that has accepted no answer yet cannot be finished.
  EXPECT_EQ(finish_organize_job(new_organize_job({"x"}, "p", "m", "f")).error(),
            AiContentError::InvalidOutput);
}

// A job whose lines weigh about 9000 in all, which is over the 8000 of a single round, so it
// starts with the outline. The division drops a remainder: 10 lines weigh 900 each and 3 weigh
// 3000, and a new count must still leave the total above 8000.
OrganizeJob multi_round_job(std::size_t n_lines) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < n_lines; ++i) lines.push_back(repeat("字", 9000 / n_lines));
  OrganizeJob job = new_organize_job(std::move(lines), "p", "m", "f");
  EXPECT_FALSE(job.single_pass);
  return job;
}

TEST(OutlineAnswer, TextAroundTheObjectIsIgnoredAndSectionsCoverEveryLine) {
  OrganizeJob job = multi_round_job(10);
  const std::string raw =
      "提纲如下：{\"sections\":[{\"title\":\" 开场 \",\"start\":1,\"end\":3},"
      "{\"title\":\"正文\",\"start\":5,\"end\":99}],\"speakers\":[]} 以上。";
  ASSERT_TRUE(accept_round_output(job, {raw, "m", {}, {}}));
  ASSERT_TRUE(job.outline);
  // The answer is kept with the text around the object, because later rounds send it back word for
  // word as the assistant's message.
  EXPECT_EQ(job.outline->raw, raw);
  EXPECT_EQ(job.outline->sections, (std::vector<OutlineSection>{{"开场", 1, 3}, {"正文", 4, 10}}));
  EXPECT_TRUE(job.answers.empty()) << "the outline is not an answer of the document";
}

TEST(OutlineAnswer, SectionsAreSortedAndUnusableOnesDropped) {
  OrganizeJob job = multi_round_job(10);
  // Sorted, the usable entries are 前 1–3, 早 2–2 and 后 4–8. 早 adds no line beyond 3 and goes, and 后
  // is stretched from 8 to 10. `1.0` and `1e1` are whole in value but written as floating-point
  // numbers, which is enough to drop them. A bad entry costs only itself and not the whole
  // outline.
  const std::string raw = R"({"sections":[
      {"title":"后","start":4,"end":8},
      {"title":"前","start":1,"end":3},
      {"title":"早","start":2,"end":2},
      {"title":"分数","start":1.0,"end":9},
      {"title":"指数","start":1,"end":1e1},
      {"title":"负","start":-1,"end":9},
      {"title":"  ","start":1,"end":9},
      {"title":5,"start":1,"end":9},
      {"start":1,"end":9},
      "x"]})";
  ASSERT_TRUE(accept_round_output(job, {raw, "m", {}, {}}));
  EXPECT_EQ(job.outline->sections, (std::vector<OutlineSection>{{"前", 1, 3}, {"后", 4, 10}}))
      << "sorted by start, 早 lies before the covered range, the last section ends at line 10";
}

TEST(OutlineAnswer, UnreadableAnswersAreInvalidOutputAndLeaveTheJobUnchanged) {
  const std::string nested_too_deep = R"({"sections":[{"title":"a","start":1,"end":2}],"x":)" +
                                      std::string(100000, '[') + std::string(100000, ']') + "}";
  // "} before {" has both braces in the wrong order, and the row ending in `{"b":1}` holds two
  // objects from its first brace to its last. An outline whose sections are all unusable is
  // refused like an empty one.
  for (std::string_view raw : std::initializer_list<std::string_view>{
           "no object", "} before {", "{not json}", R"({"sections":{}})", R"({"other":[]})",
           R"({"sections":[]})", R"({"sections":[{"title":"","start":1,"end":2}]})",
           R"({"sections":[{"title":"a","start":1,"end":2}]} {"b":1})",
           std::string_view(nested_too_deep)}) {
    // A new job for each answer, so a refusal cannot hide behind the state left by the one before.
    OrganizeJob job = multi_round_job(4);
    auto r = accept_round_output(job, {std::string(raw), "m", {}, {}});
    // Only the first 80 bytes go into the message, since the nested case is over 200,000 long.
    ASSERT_FALSE(r) << raw.substr(0, 80);
    EXPECT_EQ(r.error(), AiContentError::InvalidOutput) << raw.substr(0, 80);
    EXPECT_FALSE(job.outline) << raw.substr(0, 80);
  }
}

TEST(BatchCuts, WindowsOfAtMost4000CutBeforeTheLastSectionStart) {
  using W = std::vector<std::size_t>;
  using B = std::vector<LineBatch>;
  const struct {
    const char* name;
    W weights, starts;
    B batches;
  } cases[] = {
      {"one line", {9000}, {1}, {{1, 1}}},
      {"all fit", {1000, 1000, 1000}, {1}, {{1, 3}}},
      {"no section start inside: cut at the overflow",
       {1000, 1000, 1000, 1000, 1000},
       {1},
       {{1, 3}, {4, 5}}},
      {"cut before the section start", {1000, 1000, 1000, 1000, 1000}, {1, 3}, {{1, 2}, {3, 5}}},
      {"the greatest start wins", {1000, 1000, 1000, 1000, 1000}, {1, 2, 3}, {{1, 2}, {3, 5}}},
      {"heavy lines are batches of their own", {4500, 4500}, {1}, {{1, 1}, {2, 2}}},
      {"after a cut at the end the window is kept though heavy",
       {100, 100, 3000, 3000},
       {1, 2},
       {{1, 1}, {2, 4}}},
      {"line feeds count half", {2000, 1999}, {1}, {{1, 2}}},
      {"line feeds count half, one over", {2000, 2000}, {1}, {{1, 1}, {2, 2}}},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_batches(c.weights, c.starts), c.batches) << c.name;
}

TEST(RenderTemplate, OnePassLeavesUnknownNamesAndLoneBracesAlone) {
  // The value of `a` contains `{{b}}` itself. It comes out unchanged, so braces inside inserted
  // text cannot pull in another value.
  const std::pair<std::string_view, std::string_view> v[] = {{"a", "A{{b}}"}, {"b", "B"}};
  const struct {
    std::string_view in, out;
  } cases[] = {{"{{a}}-{{b}}", "A{{b}}-B"}, {"{{c}} {{b}}", "{{c}} B"}, {"x {{ y", "x {{ y"},
               {"{{{{b}}", "{{B"},          {"{{b}", "{{b}"},           {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(render_template(c.in, v), c.out) << c.in;
}

TEST(NumberedLines, TopicLinesAndNumbersFollowTheBatch) {
  const std::vector<std::string> lines = {"l1", "l2", "l3", "l4"};
  EXPECT_EQ(number_lines(lines, 3, 3), "[S3] l3");
  EXPECT_EQ(number_lines(lines, 1, 2), "[S1] l1\n[S2] l2");
  const std::vector<OutlineSection> sections = {{"早", 1, 9}, {"中", 10, 40}, {"晚", 61, 80}};
  EXPECT_EQ(section_topics(sections, {25, 60}),
            (std::vector<std::string>{"- S25\u2013S40「中」（接上一节）"}));
  EXPECT_EQ(section_topics(sections, {10, 20}), (std::vector<std::string>{"- S10\u2013S20「中」"}));
  EXPECT_EQ(section_topics(sections, {5, 12}),
            (std::vector<std::string>{"- S5\u2013S9「早」（接上一节）", "- S10\u2013S12「中」"}));
}

TEST(OrganizeRounds, OutlineThenSectionRoundsCarryTheWholeConversation) {
  // Two lines would weigh 6000.5, over the 4000 of a batch.
  OrganizeJob job = multi_round_job(3);  // 3 lines of 3000: one batch each
  auto r0 = next_round(job);
  ASSERT_TRUE(r0);
  EXPECT_NE(r0->messages[0].content.find("[S1] "), std::string::npos);
  const std::string raw =
      R"({"sections":[{"title":"甲","start":1,"end":2},{"title":"乙","start":3,"end":3}]})";
  ASSERT_TRUE(accept_round_output(job, {raw, "m", {}, {}}));
  ASSERT_EQ(job.outline->batches, (std::vector<LineBatch>{{1, 1}, {2, 2}, {3, 3}}));

  auto r1 = next_round(job);
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->progress, GenerationProgress::section(1, 3));
  EXPECT_EQ(r1->purpose, RequestPurpose::Light);
  // The outline prompt, its answer and the new section prompt. Each further round adds an answer
  // and a prompt, so the next one has five messages, with its own prompt at index 4.
  ASSERT_EQ(r1->messages.size(), 3u);
  EXPECT_EQ(r1->messages[0].content, r0->messages[0].content) << "prompts are rendered again";
  EXPECT_EQ(r1->messages[1].role, ChatRole::Assistant);
  EXPECT_EQ(r1->messages[1].content, raw);
  EXPECT_EQ(r1->messages[2].content.rfind("第 1 节（S1–S1）原文：\n<section>\n[S1] ", 0), 0u);
  EXPECT_NE(r1->messages[2].content.find("\n- S1\u2013S1「甲」\n"), std::string::npos);

  ASSERT_TRUE(accept_round_output(job, {"## 甲", "m1", {}, {}}));
  auto r2 = next_round(job);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->progress, GenerationProgress::section(2, 3));
  EXPECT_NE(r2->messages[4].content.find("- S2\u2013S2「甲」（接上一节）"), std::string::npos);
  EXPECT_EQ(r2->messages[3].content, "## 甲");
  ASSERT_TRUE(accept_round_output(job, {"续", "m2", {}, {}}));
  ASSERT_TRUE(accept_round_output(job, {"## 乙", "m3", {}, {}}));
  EXPECT_FALSE(next_round(job));
  // Four finished rounds, the outline and three sections, with a prompt and an answer each.
  EXPECT_EQ(build_conversation(job, 4).size(), 8u);
  auto doc = finish_organize_job(job);
  ASSERT_TRUE(doc);
  // Section answers are joined by a blank line, and the outline answer is left out.
  EXPECT_EQ(doc->markdown, "## 甲\n\n续\n\n## 乙");
  // The answers named m1, m2 and m3; the last one counts.
  EXPECT_EQ(doc->model, "m3");
  EXPECT_FALSE(doc->byok_provider_id);
}

TEST(OrganizeRounds, OneBatchMakesTwoRoundsInAll) {
  // A single line cannot be split, so it forms one batch although it weighs twice the 4000 limit.
  OrganizeJob job = new_organize_job({repeat("字", 8001)}, "p", "m", "f");
  ASSERT_TRUE(accept_round_output(
      job, {R"({"sections":[{"title":"全","start":1,"end":1}]})", "m", {}, {}}));
  auto r = next_round(job);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->progress, GenerationProgress::section(1, 1));
  ASSERT_TRUE(accept_round_output(job, {"x", "m", {}, {}}));
  EXPECT_FALSE(next_round(job));
}

TEST(OrganizeRounds, ProgressJsonAndLogForms) {
  EXPECT_EQ(to_json(GenerationProgress{GenerationProgress::Stage::Organizing}).dump(),
            R"({"stage":"organizing"})");
  EXPECT_EQ(to_json(GenerationProgress{GenerationProgress::Stage::Classifying}).dump(),
            R"({"stage":"classifying"})");
  // Index and total appear only for the section stage. The dumped text also fixes the key order,
  // which is not alphabetical.
  EXPECT_EQ(to_json(GenerationProgress::section(2, 4)).dump(),
            R"({"stage":"section","index":2,"total":4})");
  EXPECT_EQ(debug_form(GenerationProgress::section(2, 4)), "Section { index: 2, total: 4 }");
  EXPECT_EQ(debug_form(GenerationProgress{GenerationProgress::Stage::Outlining}), "Outlining");
}

// Every line break is CR LF and the text ends with one.
bool crlf_lines(std::string_view text) {
  std::size_t lf = 0, crlf = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    ++lf;
    if (i > 0 && text[i - 1] == '\r') ++crlf;
  }
  // A text without any line break fails, because `lf` must be above zero.
  return lf > 0 && lf == crlf && text.ends_with("\r\n");
}

TEST(OrganizeTexts, SizesAndLineEnds) {
  // Sizes are in bytes, so a Chinese character counts as three in UTF-8. Any edit to one of these
  // texts has to change its number here.
  EXPECT_EQ(kOrganizeRules.size(), 3414u);
  EXPECT_EQ(kSinglePassTemplate.size(), 221u);
  EXPECT_EQ(kOutlineTemplate.size(), 1340u);
  EXPECT_EQ(kSectionTemplate.size(), 669u);
  std::size_t crlf = 0;
  for (std::size_t i = kOrganizeRules.find("\r\n"); i != std::string_view::npos;
       i = kOrganizeRules.find("\r\n", i + 2))
    ++crlf;
  EXPECT_EQ(crlf, 39u);
  EXPECT_TRUE(kOrganizeRules.ends_with("\r\n"));
  // Unlike the rules, the templates use bare line feeds and end without one.
  for (std::string_view t : {kSinglePassTemplate, kOutlineTemplate, kSectionTemplate}) {
    EXPECT_EQ(t.find('\r'), std::string_view::npos);
    EXPECT_FALSE(t.ends_with("\n"));
  }
  EXPECT_TRUE(kClassifyPrompt.starts_with("以下是新任务："));
  EXPECT_TRUE(crlf_lines(kClassifyPrompt));
  for (std::string_view marker : {"\"reason\"", "\"scene\"", "\"meeting\"", "\"job_interview\"",
                                  "\"interview\"", "\"course\"", "\"voice_memo\"", "\"other\""})
    EXPECT_NE(kClassifyPrompt.find(marker), std::string_view::npos) << marker;
}

TEST(SceneTexts, EachSceneHasItsHeadingsAndTheLayoutRulesFollowAfterABlankLine) {
  struct Case {
    Scene scene;
    std::vector<std::string_view> headings;
  };
  const std::vector<Case> cases = {
      {Scene::Meeting, {"## 概要", "## 议题", "## 待办事项"}},
      {Scene::JobInterview, {"## 总体印象", "## 逐题复盘", "## 优先改进"}},
      {Scene::Course,
       {"## 核心知识点", "## 关键概念与定义", "## 例子", "## 易错点与提醒", "## 复习要点"}},
      {Scene::Interview, {"## 概要", "## 主要观点", "## 关键原话", "## 值得追问"}},
      {Scene::VoiceMemo, {"## 要点", "## 待办", "## 想法与灵感", "## 提到的信息"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(scene_name(c.scene));
    const auto prompt = scene_prompt(c.scene);
    ASSERT_TRUE(prompt);
    EXPECT_TRUE(prompt->starts_with("以下是新任务："));
    EXPECT_TRUE(crlf_lines(*prompt));
    EXPECT_NE(prompt->find("<transcript>"), std::string_view::npos);
    std::size_t at = 0;
    for (std::string_view h : c.headings) {
      // The line end is part of the search, so "## 待办" is not found inside "## 待办事项". Starting
      // from `at` makes the headings appear in the listed order.
      const std::size_t found = prompt->find(std::string(h) + "\r\n", at);
      ASSERT_NE(found, std::string_view::npos) << h << " as a line, in order";
      at = found + h.size();
    }
    EXPECT_GT(prompt->size(), 1100u);
    EXPECT_LT(prompt->size(), 2000u);
    EXPECT_EQ(scene_request_text(c.scene),
              std::string(*prompt) + "\n\n" + std::string(kLayoutRules));
  }
  // `Other` has no prompt, so there is no request text for it either.
  EXPECT_FALSE(scene_prompt(Scene::Other));
  EXPECT_FALSE(scene_request_text(Scene::Other));

  EXPECT_TRUE(kLayoutRules.starts_with("排版："));
  EXPECT_TRUE(crlf_lines(kLayoutRules));
  for (std::string_view marker : {"mermaid", "$...$", "$$...$$", "\\$"})
    EXPECT_NE(kLayoutRules.find(marker), std::string_view::npos) << marker;
}

}  // namespace
}  // namespace kv::ai_content
