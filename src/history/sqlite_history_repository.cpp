/*
 * Turns history requests into SQL on pooled connections and turns rows back into results, records
 * and counters. Single-statement operations hand a job to the pool and translate its database
 * error at the end. Saving, speaker renames and segment edits lease a connection first, and their
 * jobs return a Stop that tells a refusal from a database failure. Values pass through small
 * converters both ways: unsigned numbers are clamped into SQLite's signed range, and display texts
 * are made valid UTF-8. The select texts and the column numbers in the readers depend on each
 * other and must change together.
 */
#include "history/sqlite_history_repository.h"

#include <fmt/core.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/log.h"
#include "base/utf8_text.h"
#include "history/history_error.h"
#include "transcribe_core/punctuation_engine/char_props.h"

namespace kv::history {

namespace {

constexpr const char* kTarget = "kestrovale_lib::history::repository";

// The eight placeholders are filled by position in save_result, so a column added here needs its
// value at the same place in bind_all.
constexpr const char* kInsertResult =
    "INSERT INTO transcription_results (task_id, file_path, file_name, file_kind, file_size, "
    "created_at_ms, completed_at_ms, updated_at_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kInsertSegment =
    "INSERT INTO transcription_segments (id, task_id, segment_index, start_ms, end_ms, speaker, "
    "text, speaker_name) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
// The order of these seven columns is what read_result_columns expects, and kSelectHistory begins
// with the same seven.
constexpr const char* kSelectResult =
    "SELECT task_id, file_path, file_name, file_kind, file_size, created_at_ms, completed_at_ms "
    "FROM transcription_results WHERE task_id = ?";
// The order by segment_index gives back the order in which save_result numbered the segments;
// start times play no part in it.
constexpr const char* kSelectSegments =
    "SELECT id, start_ms, end_ms, speaker, text, speaker_name FROM transcription_segments WHERE "
    "task_id = ? ORDER BY segment_index";
constexpr const char* kSelectFilePath =
    "SELECT file_path FROM transcription_results WHERE task_id = ?";
// The preview joins the texts of the first ten segments with spaces and keeps 120 characters. A
// result without segments gives NULL from group_concat, which coalesce turns into an empty text.
// The newest completed result comes first.
constexpr const char* kSelectHistory =
    "SELECT task_id, file_path, file_name, file_kind, file_size, created_at_ms, completed_at_ms, "
    "coalesce((SELECT substr(group_concat(text, ' '), 1, 120) FROM (SELECT text FROM "
    "transcription_segments s WHERE s.task_id = r.task_id ORDER BY segment_index LIMIT 10)), '') "
    "AS preview FROM transcription_results r ORDER BY completed_at_ms DESC";
// The one parameter ?1 serves both the file name and the segment texts. Since instr looks for
// plain text, a % or _ in the query has no wildcard meaning. SQLite's built-in lower folds ASCII
// letters only, so other letters must match in case.
constexpr const char* kSearch =
    "SELECT r.task_id FROM transcription_results r WHERE instr(lower(r.file_name), lower(?1)) > 0 "
    "OR EXISTS (SELECT 1 FROM transcription_segments s WHERE s.task_id = r.task_id AND "
    "instr(lower(s.text), lower(?1)) > 0)";
// An aggregate without GROUP BY yields one row even when no segment matches, and coalesce makes
// its duration 0 then. Both counts skip NULL, so segments without a speaker add no speaker, and
// one non-NULL name is enough to report a rename.
constexpr const char* kSummary =
    "SELECT coalesce(max(end_ms), 0) AS duration_ms, count(DISTINCT speaker) AS speaker_count, "
    "count(speaker_name) > 0 AS speakers_renamed FROM transcription_segments WHERE task_id = ?";
constexpr const char* kRenameResult =
    "UPDATE transcription_results SET file_name = ?, updated_at_ms = ? WHERE task_id = ?";
// The ids arrive as one JSON array in a single parameter, so the statement text stays the same for
// any number of ids. The task_id condition keeps out segments of other results.
constexpr const char* kSelectSpeakerSegments =
    "SELECT speaker, speaker_name FROM transcription_segments WHERE task_id = ? AND id IN (SELECT "
    "value FROM json_each(?))";
constexpr const char* kRenameSelected =
    "UPDATE transcription_segments SET speaker_name = ? WHERE task_id = ? AND id IN (SELECT value "
    "FROM json_each(?)) RETURNING id";
// IS rather than = compares the old name, because it also matches NULL to NULL. With = a speaker
// that has no name yet would match no row.
constexpr const char* kRenameAllOfSpeaker =
    "UPDATE transcription_segments SET speaker_name = ? WHERE task_id = ? AND speaker = ? AND "
    "speaker_name IS ? RETURNING id";
constexpr const char* kTouchResult =
    "UPDATE transcription_results SET updated_at_ms = ? WHERE task_id = ?";
constexpr const char* kUpdateSegmentText =
    "UPDATE transcription_segments SET text = ? WHERE task_id = ? AND id = ?";
constexpr const char* kDeleteResult = "DELETE FROM transcription_results WHERE task_id = ?";
// This adds to an existing row and creates none, so the row for a source has to be there before
// its usage can be counted.
constexpr const char* kRecordUsage =
    "UPDATE usage_stats SET count = count + 1, duration_ms = duration_ms + ? WHERE source = ?";
constexpr const char* kSelectUsage = "SELECT source, count, duration_ms FROM usage_stats";

// SQLite integers are signed: a value past the signed range is bound as the
// largest one rather than wrapping to a negative number.
std::int64_t bind_u64(std::uint64_t v) {
  // For example, 9223372036854775808 is one past the limit and is stored as 9223372036854775807,
  // while smaller values are stored unchanged.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(v > kMax ? kMax : v);
}
// A missing value stays missing and is bound as NULL, which keeps an unknown file size apart from
// a size of 0.
std::optional<std::int64_t> bind_u64(const std::optional<std::uint64_t>& v) {
  if (!v) return std::nullopt;
  return bind_u64(*v);
}
// The way back from bind_u64: a negative number in the database reads as 0, where a plain cast
// would make it a huge unsigned value.
std::uint64_t read_u64(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// A clock set before the epoch would give a negative time; it is stored as 0 instead.
std::int64_t now_ms() { return std::max<std::int64_t>(0, clock::now_ms()); }

// Why a multi-statement operation stopped: a database failure (the detail of
// RepositoryFailed) or the operation's own refusal.
struct Stop {
  // NotFound carries no detail: the method that ran the job picks the public error for it, since
  // only that method knows whether a speaker or a result was missing.
  enum Kind { Db, NotFound } kind = Db;
  std::string detail;
};
// Used inside transaction jobs, where the error must leave as a Stop. The prefix names the step
// that failed.
Stop db_stop(std::string_view prefix, const db::DbError& e) {
  return {Stop::Db, std::string(prefix) + e.text()};
}

// The counterpart of db_stop for failures met outside a transaction job: it builds the public
// error directly.
CodedError repository_failed(std::string_view prefix, const db::DbError& e) {
  return history_errors::history_repository_failed(std::string(prefix) + e.text());
}

// The numbers stay signed here, as SQLite returns them; the callers pass them through read_u64
// when they fill the public types.
struct ResultRow {
  std::string task_id, file_path, file_name, file_kind;
  std::optional<std::int64_t> file_size;
  std::int64_t created_at_ms = 0, completed_at_ms = 0;
};
// A stored text as the commands answer it: a row written by an older build
// may hold bytes that are not UTF-8 (no reply or event could carry them).
std::string readable(std::string text) {
  // Valid text is moved through unchanged, so only damaged text pays for the rewriting copy.
  return is_valid_utf8(text) ? std::move(text) : utf8_lossy(text);
}
// An absent text stays absent; it does not become an empty one.
std::optional<std::string> readable(std::optional<std::string> text) {
  if (text) *text = readable(std::move(*text));
  return text;
}

// Reads columns 0 to 6 of the current row, for both the single result and the list. Only the file
// name is repaired: the path is kept as stored, because changed bytes would name a different file.
void read_result_columns(const db::Statement& st, ResultRow& row) {
  row.task_id = st.text(0);
  row.file_path = st.text(1);
  row.file_name = readable(st.text(2));
  row.file_kind = st.text(3);
  row.file_size = st.opt_int64(4);
  row.created_at_ms = st.int64(5);
  row.completed_at_ms = st.int64(6);
}

// A segment as it lies in the database. The speaker is still a wide integer here, so get_result
// can check its range before narrowing it.
struct SegmentRow {
  std::string id;
  std::int64_t start_ms = 0, end_ms = 0;
  std::optional<std::int64_t> speaker;
  std::string text;
  std::optional<std::string> speaker_name;
};

// Steps a prepared statement to the end, handing each row to `read`.
template <class F>
db::DbResult<> each_row(db::Statement& st, F read) {
  // A step has three outcomes: an error ends the loop with that error, false means no more rows
  // and success, and true means a row is ready. The callback must copy what it needs, since the
  // next step replaces the current row.
  while (true) {
    auto row = st.step();
    if (!row) return std::move(row).error();
    if (!*row) return {};
    read(st);
  }
}

// The JSON array text that json_each(?) reads the ids from.
std::string ids_json(const std::vector<std::string>& ids) {
  // With the replace handler, bytes that are not UTF-8 become replacement characters, where the
  // default handler would throw. Such an id then normally matches no row, and rename_speaker
  // refuses the request.
  return nlohmann::json(ids).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Writes the result row first and then its segments, in one transaction. An early return from the
// job leaves the transaction uncommitted, so a failure at segment 7 also takes back the result row
// and segments 0 to 6.
Task<Status> SqliteHistoryRepository::save_result(TranscriptionResult result) {
  KV_INFO(kTarget, "[history][repository] save task_id={} file_name={} segments={}",
          log::cut(result.task_id), log::cut(result.file_name), result.segments.size());
  // Taken before waiting for a connection, so updated_at_ms is the time of the request and not the
  // time of the write.
  const std::int64_t now = now_ms();
  auto lease = co_await pool_.acquire();
  if (!lease) co_return repository_failed("begin transaction failed: ", lease.error());
  // The job captures locals by reference. That holds because this coroutine awaits the run, and
  // its frame outlives the job.
  auto job = [&](db::Connection& c) -> Result<void, Stop> {
    auto tx = c.begin();
    if (!tx) return db_stop("begin transaction failed: ", tx.error());
    {
      // The block ends the statement's life before the segment inserts and the commit begin.
      auto st = c.prepare(kInsertResult);
      if (!st) return db_stop("insert result failed: ", st.error());
      st->bind_all(result.task_id, result.file_path, readable(result.file_name),
                   file_kind_text(result.file_kind), bind_u64(result.file_size),
                   bind_u64(result.created_at_ms), bind_u64(result.completed_at_ms), now);
      if (auto r = st->run(); !r) return db_stop("insert result failed: ", r.error());
    }
    // The loop position becomes segment_index and so fixes the reading order. The same number
    // appears in the error text, counted from 0.
    for (std::size_t i = 0; i < result.segments.size(); ++i) {
      const TranscriptSegment& s = result.segments[i];
      auto st = c.prepare(kInsertSegment);
      if (!st) return db_stop(fmt::format("insert segment {} failed: ", i), st.error());
      std::optional<std::int64_t> speaker;
      // Widens the small speaker number to the integer type that is bound; without a speaker the
      // column gets NULL.
      if (s.speaker) speaker = *s.speaker;
      // The last guard of the recognisers' texts: only UTF-8 is stored.
      st->bind_all(s.id, result.task_id, static_cast<std::int64_t>(i), bind_u64(s.start_ms),
                   bind_u64(s.end_ms), speaker, readable(s.text), readable(s.speaker_name));
      if (auto r = st->run(); !r)
        return db_stop(fmt::format("insert segment {} failed: ", i), r.error());
    }
    if (auto r = tx->commit(); !r) return db_stop("commit failed: ", r.error());
    return {};
  };
  auto done = co_await lease->run(job);
  // The kind needs no check here, because this job returns only database stops.
  if (!done) co_return history_errors::history_repository_failed(std::move(done).error().detail);
  KV_INFO(kTarget, "[history][repository] saved task_id={}", log::cut(result.task_id));
  co_return Status{};
}

// Reads the result row first and its segments second. An unknown id ends after the first query
// with an empty optional, which is a success and not an error. A result without segments is
// returned with an empty list.
Task<Result<std::optional<TranscriptionResult>>> SqliteHistoryRepository::get_result(
    std::string task_id) {
  KV_INFO(kTarget, "[history][repository] get task_id={}", log::cut(task_id));
  auto read_result = [&](db::Connection& c) -> db::DbResult<std::optional<ResultRow>> {
    auto st = c.prepare(kSelectResult);
    if (!st) return std::move(st).error();
    st->bind(1, task_id);
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) return std::optional<ResultRow>{};
    ResultRow out;
    read_result_columns(*st, out);
    return std::optional<ResultRow>(std::move(out));
  };
  auto head = co_await pool_.run(read_result);
  if (!head) co_return repository_failed("query result failed: ", head.error());
  if (!*head) co_return std::optional<TranscriptionResult>{};

  auto read_segments = [&](db::Connection& c) -> db::DbResult<std::vector<SegmentRow>> {
    auto st = c.prepare(kSelectSegments);
    if (!st) return std::move(st).error();
    st->bind(1, task_id);
    std::vector<SegmentRow> rows;
    auto r = each_row(*st, [&](const db::Statement& s) {
      // The values follow the column order of kSelectSegments. Text and speaker name are repaired
      // here, so the assembly below can simply move them.
      rows.push_back({s.text(0), s.int64(1), s.int64(2), s.opt_int64(3), readable(s.text(4)),
                      readable(s.opt_text(5))});
    });
    if (!r) return std::move(r).error();
    return rows;
  };
  auto rows = co_await pool_.run(read_segments);
  if (!rows) co_return repository_failed("query segments failed: ", rows.error());

  ResultRow& h = **head;
  TranscriptionResult out;
  out.task_id = std::move(h.task_id);
  out.file_path = std::move(h.file_path);
  out.file_name = std::move(h.file_name);
  out.file_kind = file_kind_from_text(h.file_kind);
  if (h.file_size) out.file_size = read_u64(*h.file_size);
  out.created_at_ms = read_u64(h.created_at_ms);
  out.completed_at_ms = read_u64(h.completed_at_ms);
  out.segments.reserve(rows->size());
  for (SegmentRow& r : *rows) {
    TranscriptSegment s;
    if (r.speaker) {
      // The range is checked before the cast to eight bits: 257 would otherwise turn into speaker
      // 1 unnoticed. One number outside 1 to 15 fails the whole read.
      if (*r.speaker < 1 || *r.speaker > 15)
        co_return history_errors::history_repository_failed("invalid speaker number");
      s.speaker = static_cast<std::uint8_t>(*r.speaker);
    }
    s.id = std::move(r.id);
    s.start_ms = read_u64(r.start_ms);
    s.end_ms = read_u64(r.end_ms);
    s.speaker_name = std::move(r.speaker_name);
    s.text = std::move(r.text);
    out.segments.push_back(std::move(s));
  }
  co_return std::optional<TranscriptionResult>(std::move(out));
}

Task<Result<std::optional<std::string>>> SqliteHistoryRepository::get_result_file_path(
    std::string task_id) {
  // An unknown id gives an empty optional. The path is returned exactly as stored, without the
  // UTF-8 repair used for display texts.
  auto job = [&](db::Connection& c) -> db::DbResult<std::optional<std::string>> {
    auto st = c.prepare(kSelectFilePath);
    if (!st) return std::move(st).error();
    st->bind(1, task_id);
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) return std::optional<std::string>{};
    return std::optional<std::string>(st->text(0));
  };
  auto r = co_await pool_.run(job);
  if (!r) co_return repository_failed("query file path failed: ", r.error());
  co_return std::move(*r);
}

Task<Result<std::vector<HistoryRecord>>> SqliteHistoryRepository::list_results() {
  auto job = [](db::Connection& c) -> db::DbResult<std::vector<HistoryRecord>> {
    auto st = c.prepare(kSelectHistory);
    if (!st) return std::move(st).error();
    std::vector<HistoryRecord> records;
    // The first seven columns go through the same reader as a single result; column 7 is the
    // preview.
    auto r = each_row(*st, [&](const db::Statement& s) {
      ResultRow row;
      read_result_columns(s, row);
      HistoryRecord rec;
      rec.task_id = std::move(row.task_id);
      rec.file_path = std::move(row.file_path);
      rec.file_name = std::move(row.file_name);
      rec.file_kind = file_kind_from_text(row.file_kind);
      if (row.file_size) rec.file_size = read_u64(*row.file_size);
      rec.created_at_ms = read_u64(row.created_at_ms);
      rec.completed_at_ms = read_u64(row.completed_at_ms);
      // A cut of the texts: it may end inside a character.
      rec.preview = utf8_run_text(s.text(7));
      records.push_back(std::move(rec));
    });
    if (!r) return std::move(r).error();
    return records;
  };
  auto r = co_await pool_.run(job);
  if (!r) co_return repository_failed("query history failed: ", r.error());
  KV_INFO(kTarget, "[history][repository] list count={}", r->size());
  co_return std::move(*r);
}

Task<Result<std::vector<std::string>>> SqliteHistoryRepository::search_results(std::string query) {
  // Blanks around the query are dropped first. A query of blanks only becomes empty, and instr
  // finds an empty text at position 1, so it matches the stored results.
  const std::string trimmed(text::trim(query));
  auto job = [&](db::Connection& c) -> db::DbResult<std::vector<std::string>> {
    auto st = c.prepare(kSearch);
    if (!st) return std::move(st).error();
    st->bind(1, trimmed);
    std::vector<std::string> ids;
    // The statement has no ORDER BY, so callers must not rely on the order of these ids.
    auto r = each_row(*st, [&](const db::Statement& s) { ids.push_back(s.text(0)); });
    if (!r) return std::move(r).error();
    return ids;
  };
  auto r = co_await pool_.run(job);
  if (!r) co_return repository_failed("search history failed: ", r.error());
  co_return std::move(*r);
}

// An unknown id is not an error here: the aggregate still yields its row, with duration 0, no
// speakers and no rename.
Task<Result<ResultSummary>> SqliteHistoryRepository::result_summary(std::string task_id) {
  auto job = [&](db::Connection& c) -> db::DbResult<ResultSummary> {
    auto st = c.prepare(kSummary);
    if (!st) return std::move(st).error();
    st->bind(1, task_id);
    auto row = st->step();
    if (!row) return std::move(row).error();
    ResultSummary out;
    if (*row) {
      out.duration_ms = read_u64(st->int64(0));
      out.speaker_count = static_cast<std::uint32_t>(st->int64(1));
      out.speakers_renamed = st->int64(2) != 0;
    }
    return out;
  };
  auto r = co_await pool_.run(job);
  if (!r) co_return repository_failed("query summary failed: ", r.error());
  co_return *r;
}

Task<Status> SqliteHistoryRepository::rename_result(std::string task_id, std::string file_name) {
  KV_INFO(kTarget, "[history][repository] rename task_id={} file_name={}", log::cut(task_id),
          log::cut(file_name));
  const std::int64_t now = now_ms();
  auto job = [&](db::Connection& c) { return c.execute(kRenameResult, file_name, now, task_id); };
  auto r = co_await pool_.run(job);
  if (!r) co_return repository_failed("rename failed: ", r.error());
  // No updated row means that no result has this id, and that is the only case reported as not
  // found.
  if (*r == 0) co_return history_errors::result_not_found(std::move(task_id));
  co_return Status{};
}

// Checks the chosen segments and renames them in one transaction, so the check still holds when
// the update runs. Returns the ids of the changed segments, which can be more than were asked for
// when apply_to_all is set.
Task<Result<std::vector<std::string>>> SqliteHistoryRepository::rename_speaker(
    std::string task_id, std::vector<std::string> segment_ids, std::string speaker_name,
    bool apply_to_all) {
  const std::string ids = ids_json(segment_ids);
  const std::int64_t now = now_ms();
  auto lease = co_await pool_.acquire();
  if (!lease) co_return repository_failed("begin speaker rename failed: ", lease.error());
  auto job = [&](db::Connection& c) -> Result<std::vector<std::string>, Stop> {
    auto tx = c.begin();
    if (!tx) return db_stop("begin speaker rename failed: ", tx.error());
    // The speaker and current name of one requested segment, compared below to see whether the
    // selection is uniform.
    struct Found {
      std::optional<std::int64_t> speaker;
      std::optional<std::string> name;
    };
    std::vector<Found> found;
    {
      auto st = c.prepare(kSelectSpeakerSegments);
      if (!st) return db_stop("query speaker segments failed: ", st.error());
      st->bind_all(task_id, ids);
      auto r = each_row(*st, [&](const db::Statement& s) {
        found.push_back({s.opt_int64(0), s.opt_text(1)});
      });
      if (!r) return db_stop("query speaker segments failed: ", r.error());
    }
    // One speaker under one name, and every requested id found exactly once
    // (a repeated id finds its row only once).
    const bool one_speaker =
        !found.empty() && found.front().speaker && found.size() == segment_ids.size() &&
        std::all_of(found.begin(), found.end(), [&](const Found& f) {
          return f.speaker == found.front().speaker && f.name == found.front().name;
        });
    // Nothing has been written yet at this point. An empty selection, a segment without a speaker,
    // an id from another result, or ids of speakers 1 and 2 together all end here.
    if (!one_speaker) return Stop{Stop::NotFound, {}};

    std::vector<std::string> changed;
    {
      // With apply_to_all the rename reaches the segments of the same speaker that carry the same
      // old name. If speaker 2 has five unnamed segments and two named ones, choosing one unnamed
      // segment renames the five and leaves the two.
      auto st = c.prepare(apply_to_all ? kRenameAllOfSpeaker : kRenameSelected);
      if (!st) return db_stop("rename speaker failed: ", st.error());
      if (apply_to_all) {
        st->bind_all(speaker_name, task_id, *found.front().speaker, found.front().name);
      } else {
        st->bind_all(speaker_name, task_id, ids);
      }
      // The update is stepped like a query because RETURNING hands back the id of each changed
      // row.
      auto r = each_row(*st, [&](const db::Statement& s) { changed.push_back(s.text(0)); });
      if (!r) return db_stop("rename speaker failed: ", r.error());
    }
    // The timestamp belongs to the same transaction, so a rename is not kept without its new
    // update time.
    if (auto r = c.execute(kTouchResult, now, task_id); !r)
      return db_stop("update speaker timestamp failed: ", r.error());
    if (auto r = tx->commit(); !r) return db_stop("commit speaker rename failed: ", r.error());
    return changed;
  };
  auto done = co_await lease->run(job);
  if (!done) {
    Stop stop = std::move(done).error();
    // A refused selection is reported as a missing speaker; other stops carry the database text.
    if (stop.kind == Stop::NotFound) co_return history_errors::speaker_not_found();
    co_return history_errors::history_repository_failed(std::move(stop.detail));
  }
  co_return std::move(*done);
}

// Applies the edits in the given order, all or none. If an id occurs twice, the later text wins.
// An empty list changes no text but still sets the update time.
Task<Status> SqliteHistoryRepository::update_segment_texts(std::string task_id,
                                                           std::vector<SegmentTextEdit> edits) {
  const std::int64_t now = now_ms();
  auto lease = co_await pool_.acquire();
  if (!lease) co_return repository_failed("begin segment text update failed: ", lease.error());
  auto job = [&](db::Connection& c) -> Result<void, Stop> {
    auto tx = c.begin();
    if (!tx) return db_stop("begin segment text update failed: ", tx.error());
    for (const SegmentTextEdit& e : edits) {
      // The task id is part of the condition, so an edit cannot reach a segment of another result.
      auto r = c.execute(kUpdateSegmentText, e.text, task_id, e.id);
      if (!r) return db_stop("update segment text failed: ", r.error());
      if (*r == 0) return Stop{Stop::NotFound, {}};  // the transaction rolls back
    }
    if (auto r = c.execute(kTouchResult, now, task_id); !r)
      return db_stop("update segment timestamp failed: ", r.error());
    if (auto r = tx->commit(); !r) return db_stop("commit segment text update failed: ", r.error());
    return {};
  };
  auto done = co_await lease->run(job);
  if (!done) {
    Stop stop = std::move(done).error();
    // The job is over here, so the id it used by reference can be moved into the error.
    if (stop.kind == Stop::NotFound) co_return history_errors::result_not_found(std::move(task_id));
    co_return history_errors::history_repository_failed(std::move(stop.detail));
  }
  co_return Status{};
}

// The number of deleted rows is not looked at: deleting an id that does not exist succeeds, and a
// repeated delete does no harm.
Task<Status> SqliteHistoryRepository::delete_result(std::string task_id) {
  KV_INFO(kTarget, "[history][repository] delete task_id={}", log::cut(task_id));
  auto job = [&](db::Connection& c) { return c.execute(kDeleteResult, task_id); };
  auto r = co_await pool_.run(job);
  if (!r) co_return repository_failed("delete failed: ", r.error());
  co_return Status{};
}

// Usage counting must not disturb the work being counted, so a failure is only logged and the
// caller receives no status.
Task<void> SqliteHistoryRepository::record_usage(UsageSource source, std::uint64_t duration_ms) {
  const std::string_view source_text = usage_source_text(source);
  auto job = [&](db::Connection& c) {
    return c.execute(kRecordUsage, bind_u64(duration_ms), source_text);
  };
  auto r = co_await pool_.run(job);
  if (!r)
    KV_WARN(kTarget, "[history][repository] usage_stats_update_failed source={} error={}",
            source_text, log::cut(r.error().text()));
}

// Starts from a default UsageStats and overwrites the pair of fields that each row belongs to; a
// source without a row keeps its defaults.
Task<Result<UsageStats>> SqliteHistoryRepository::load_usage_stats() {
  auto job = [](db::Connection& c) -> db::DbResult<UsageStats> {
    auto st = c.prepare(kSelectUsage);
    if (!st) return std::move(st).error();
    UsageStats out;
    auto r = each_row(*st, [&](const db::Statement& s) {
      const std::uint64_t count = read_u64(s.int64(1));
      const std::uint64_t duration = read_u64(s.int64(2));
      // Any source other than "recording" lands in the file fields, so a third source in the table
      // would overwrite the file numbers.
      if (s.text(0) == "recording") {
        out.recording_count = count;
        out.recording_duration_ms = duration;
      } else {
        out.file_count = count;
        out.file_duration_ms = duration;
      }
    });
    if (!r) return std::move(r).error();
    return out;
  };
  auto r = co_await pool_.run(job);
  if (!r) co_return repository_failed("query usage stats failed: ", r.error());
  co_return *r;
}

}  // namespace kv::history
