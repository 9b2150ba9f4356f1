// The history repository over the application's SQLite pool. It keeps only a
// copy of the pool handle: no cache, every operation goes to the database.
// Statements are fixed texts with bound values; the three multi-statement
// operations (save, speaker rename, segment edits) run as one transaction on
// one connection, which rolls back when they fail or are dropped.
#pragma once

#include "db/pool.h"
#include "history/repository.h"

namespace kv::history {

class SqliteHistoryRepository final : public HistoryRepository {
 public:
  explicit SqliteHistoryRepository(db::Pool pool) : pool_(std::move(pool)) {}

  Task<Status> save_result(TranscriptionResult result) override;
  Task<Result<std::optional<TranscriptionResult>>> get_result(std::string task_id) override;
  Task<Result<std::optional<std::string>>> get_result_file_path(std::string task_id) override;
  Task<Result<std::vector<HistoryRecord>>> list_results() override;
  Task<Result<std::vector<std::string>>> search_results(std::string query) override;
  Task<Result<ResultSummary>> result_summary(std::string task_id) override;
  Task<Status> rename_result(std::string task_id, std::string file_name) override;
  Task<Result<std::vector<std::string>>> rename_speaker(std::string task_id,
                                                        std::vector<std::string> segment_ids,
                                                        std::string speaker_name,
                                                        bool apply_to_all) override;
  Task<Status> update_segment_texts(std::string task_id,
                                    std::vector<SegmentTextEdit> edits) override;
  Task<Status> delete_result(std::string task_id) override;
  Task<void> record_usage(UsageSource source, std::uint64_t duration_ms) override;
  Task<Result<UsageStats>> load_usage_stats() override;

 private:
  db::Pool pool_;
};

}  // namespace kv::history
