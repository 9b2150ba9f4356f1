/*
 * Checks how a repository of model files is proven intact: by size, by SHA-256 digest, and through
 * a record in .verified.json that spares hashing files whose length and times have not changed.
 * Most tests build a small repository on disk, verify it once to fill the record, alter a file or
 * the record, and verify again. They judge the outcome by the result, by how many files were
 * hashed, and by what the record and the log then hold. The last tests cover the record's text
 * format and the tasks that hold a lock's permit while they verify.
 */
#include "model/validation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "base/log.h"
#include "support/model_layout.h"
#include "support/temp_dir.h"

namespace kv::model {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::sha256_of_file;
using testing::TempDir;
using testing::write_file;

// Sets the write time to the nanosecond, and on a link itself, not its target. The system moves
// the change time whenever this is called, and it cannot be set back this way; several cases below
// rest on that.
void set_mtime(const fs::path& p, std::int64_t secs, long nanos) {
  // The first entry is the access time and the second the write time; both get the same value.
  struct timespec times[2] = {{secs, nanos}, {secs, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

struct timespec mtime_of(const fs::path& p) {
  // Zeroed first, so a failed lstat yields time 0 and not leftover stack contents.
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mtim;
}

// A repository folder "repo" of three small files with their pins.
struct Repo {
  // Declared first because root and dir are initialised from it, and destroyed last, after
  // everything that names paths inside it.
  TempDir tmp{"kv-model-verify"};
  fs::path root = tmp.path();
  fs::path dir = root / "repo";
  RepositorySpec repository;

  Repo() {
    repository.name = "repo";
    add("a.bin", std::string(1000, 'a'));
    add("b.bin", std::string(3000, 'b'));
    add("c.bin", std::string(20, 'c'));
  }
  void add(const std::string& name, const std::string& bytes, bool pinned = true) {
    write_file(dir / name, bytes);
    RepoFile f;
    f.file_name = name;
    f.mirror_url = "https://mirror.invalid/" + name;
    // The pin is the digest of the bytes as first written, so any later change on disk disagrees
    // with it. An unpinned file leaves sha256 without a value.
    if (pinned) f.sha256 = sha256_of_file(dir / name);
    f.size = bytes.size();
    repository.files.push_back(f);
  }
  const RepoFile& file(std::size_t i) const { return repository.files[i]; }
  fs::path path(std::size_t i) const { return dir / repository.files[i].file_name; }
  // Read from disk at each call, so it shows what a later check would find.
  VerificationCache cache() const { return load_verification_cache(dir); }
};

struct Outcome {
  Result<bool> result;
  std::uint64_t hashed;
};
// The number hashed is the difference of a running counter around the call, so nothing else may
// hash files in the meantime.
Outcome verify(const Repo& r, bool force = false) {
  const auto before = files_hashed();
  auto result = verify_repository(r.root, r.repository, force);
  return {std::move(result), files_hashed() - before};
}

TEST(Verification, FirstCheckHashesOnceAndWritesTheCacheExactly) {
  Repo r;
  // Only the list is shortened: the other two files stay on disk but do not belong to the
  // repository any more, so the record has a single entry.
  r.repository.files.resize(1);
  // A fixed write time makes that part of the expected text predictable. The change time cannot be
  // chosen, so it is read back from the file below.
  set_mtime(r.path(0), 86400, 100);
  auto first = verify(r);
  ASSERT_TRUE(first.result);
  EXPECT_TRUE(*first.result);
  EXPECT_EQ(first.hashed, 1u);
  struct stat st {};
  ASSERT_EQ(::lstat(r.path(0).c_str(), &st), 0);
  // Compares the whole text, so member order, spacing and number format are all part of what is
  // promised.
  EXPECT_EQ(read_file(r.dir / ".verified.json"),
            "{\"files\":{\"a.bin\":{\"sha256\":\"" + *r.file(0).sha256 +
                "\",\"fingerprint\":{\"bytes\":1000,\"modified\":{\"secs_since_epoch\":86400,"
                "\"nanos_since_epoch\":100},\"changed\":{\"secs_since_epoch\":" +
                std::to_string(st.st_ctim.tv_sec) +
                ",\"nanos_since_epoch\":" + std::to_string(st.st_ctim.tv_nsec) + "}}}}}");
  auto second = verify(r);
  ASSERT_TRUE(second.result);
  EXPECT_TRUE(*second.result);
  // Nothing changed since the first check, so the record alone answers.
  EXPECT_EQ(second.hashed, 0u);
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(r.dir))
    EXPECT_NE(e.path().filename().string().rfind(".tmp", 0), 0u) << e.path();
}

// Each case starts from a repository of three files verified once (cached).
struct EdgeCase {
  const char* name;
  // Runs after the first check, and so acts on files and a record that agree.
  std::function<void(Repo&)> change;
  bool force;
  std::optional<bool> result;  // none: an error
  const char* error_code;      // when an error
  std::uint64_t hashed;
  // Compared as a whole, so the order matters as well as the names.
  std::vector<std::string> cached_after;  // file names with an entry afterwards
  const char* log_needle;                 // "" when none is expected
};

// A changed file costs one hash, a record that cannot be read costs three because every file loses
// its entry, and a wrong size costs none because the length is compared first.
TEST(Verification, EdgeCases) {
  log::set_max_level(log::Level::Debug);
  const EdgeCase cases[] = {
      {"unchanged", [](Repo&) {}, false, true, "", 0, {"a.bin", "b.bin", "c.bin"}, ""},
      {"touched file is hashed again and recorded",
       [](Repo& r) { set_mtime(r.path(1), 1700000000, 5); },
       false,
       true,
       "",
       1,
       {"a.bin", "b.bin", "c.bin"},
       ""},
      {"one byte shorter",
       [](Repo& r) { fs::resize_file(r.path(1), r.file(1).size - 1); },
       false,
       false,
       "",
       0,
       {"a.bin", "c.bin"},
       "[model][validation] missing_or_wrong_size file="},
      // The change time moved: the record no longer vouches for the bytes.
      {"flipped byte with its time restored is hashed again and found changed",
       [](Repo& r) {
         // The time has to be read before the write replaces it.
         auto t = mtime_of(r.path(1));
         // One byte plus 2999 make 3000 again, so the length still matches and only the digest can
         // tell the difference.
         write_file(r.path(1), "x" + std::string(2999, 'b'));
         set_mtime(r.path(1), t.tv_sec, t.tv_nsec);
       },
       false,
       false,
       "",
       1,
       {"a.bin", "c.bin"},
       "[model][validation] hash_mismatch file="},
      {"same bytes written again with their time restored are hashed and recorded",
       [](Repo& r) {
         auto t = mtime_of(r.path(1));
         // The bytes and the write time end up as before, but writing moved the change time. That
         // costs one hash, after which the new times are recorded.
         write_file(r.path(1), std::string(3000, 'b'));
         set_mtime(r.path(1), t.tv_sec, t.tv_nsec);
       },
       false,
       true,
       "",
       1,
       {"a.bin", "b.bin", "c.bin"},
       ""},
      {"another file renamed into place with the same size and time",
       [](Repo& r) {
         auto t = mtime_of(r.path(1));
         // Prepared outside the repository folder and then renamed over b.bin, so length and write
         // time match the record although this is another file.
         write_file(r.root / "other.bin", "y" + std::string(2999, 'b'));
         set_mtime(r.root / "other.bin", t.tv_sec, t.tv_nsec);
         fs::rename(r.root / "other.bin", r.path(1));
       },
       false,
       false,
       "",
       1,
       {"a.bin", "c.bin"},
       "[model][validation] hash_mismatch file="},
      {"flipped byte with force",
       [](Repo& r) {
         // With force the record is not relied on: a.bin is hashed and passes, b.bin is hashed and
         // fails, and the check stops there. That makes 2 hashes, and c.bin keeps the entry it
         // had.
         auto t = mtime_of(r.path(1));
         write_file(r.path(1), "x" + std::string(2999, 'b'));
         set_mtime(r.path(1), t.tv_sec, t.tv_nsec);
       },
       true,
       false,
       "",
       2,
       {"a.bin", "c.bin"},
       "[model][validation] hash_mismatch file="},
      {"deleted file",
       [](Repo& r) { fs::remove(r.path(2)); },
       false,
       false,
       "",
       0,
       {"a.bin", "b.bin"},
       "missing_or_wrong_size"},
      {"folder in a file's place",
       [](Repo& r) {
         // Something that is not a regular file is an error, not a plain false, and the entries on
         // record are left as they were.
         fs::remove(r.path(1));
         fs::create_directory(r.path(1));
       },
       false,
       std::nullopt,
       "411900",
       0,
       {"a.bin", "b.bin", "c.bin"},
       "[model][service] failed error=not a regular file: "},
      {"link in a file's place",
       [](Repo& r) {
         // The link leads to the very bytes that were verified, and is still refused: the check
         // looks at the link itself.
         fs::rename(r.path(1), r.root / "elsewhere.bin");
         fs::create_symlink(r.root / "elsewhere.bin", r.path(1));
       },
       false,
       std::nullopt,
       "411900",
       0,
       {"a.bin", "b.bin", "c.bin"},
       "not a regular file: "},
      {"time before 1970: valid, but the cache cannot hold it",
       [](Repo& r) { set_mtime(r.path(0), -315619200, 0); },
       false,
       true,
       "",
       1,
       {"a.bin", "b.bin", "c.bin"},
       "[model][validation] cache_write_failed detail="},
      {"text after the cache object",
       [](Repo& r) {
         // The object before the extra character is intact, but trailing text makes the whole
         // record unusable.
         write_file(r.dir / ".verified.json", read_file(r.dir / ".verified.json") + "x");
       },
       false,
       true,
       "",
       3,
       {"a.bin", "b.bin", "c.bin"},
       ""},
      {"cache without files",
       [](Repo& r) { write_file(r.dir / ".verified.json", "{}"); },
       false,
       true,
       "",
       3,
       {"a.bin", "b.bin", "c.bin"},
       ""},
      {"extra member inside modified",
       [](Repo& r) {
         auto s = read_file(r.dir / ".verified.json");
         // The first match lies in the modified object of the first entry. Unlike an extra member
         // of a file entry, one in there makes the whole record unusable, so all three files are
         // hashed.
         auto at = s.find("\"nanos_since_epoch\"");
         s.insert(at, "\"x\":1,");
         write_file(r.dir / ".verified.json", s);
       },
       false,
       true,
       "",
       3,
       {"a.bin", "b.bin", "c.bin"},
       ""},
      {"extra member in a file entry is ignored",
       [](Repo& r) {
         auto s = read_file(r.dir / ".verified.json");
         auto at = s.find("\"sha256\"");
         s.insert(at, "\"note\":[1,2],");
         // The white space around the text is deliberate too: neither it nor the unknown member
         // costs the record its validity.
         write_file(r.dir / ".verified.json", " \n" + s + "\n ");
       },
       false,
       true,
       "",
       0,
       {"a.bin", "b.bin", "c.bin"},
       ""},
      {"entry of another digest is hashed and replaced",
       [](Repo& r) {
         auto s = read_file(r.dir / ".verified.json");
         auto at = s.find(*r.file(0).sha256);
         // A SHA-256 digest is 64 hexadecimal characters, so the replacement keeps the text well
         // formed. The entry now disagrees with the pin, which costs a.bin one hash although its
         // length and times still match.
         s.replace(at, 64, std::string(64, '0'));
         write_file(r.dir / ".verified.json", s);
       },
       false,
       true,
       "",
       1,
       {"a.bin", "b.bin", "c.bin"},
       ""},
      {"first file missing: the others are not looked at",
       [](Repo& r) {
         // The check ends at a.bin and drops only that entry. The entry of b.bin stays although
         // its file is gone too, which shows that it was not examined.
         fs::remove(r.path(0));
         fs::remove(r.path(1));
       },
       false,
       false,
       "",
       0,
       {"b.bin", "c.bin"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, so changes cannot leak from one to the next.
    Repo r;
    auto warm = verify(r);
    ASSERT_TRUE(warm.result && *warm.result);
    // A change must carry times of its own, later than those recorded, even
    // where the file system's clock is coarse.
    testing::wait_until_file_times_pass(r.dir / ".verified.json");
    c.change(r);
    // Started after the first check and the change, so it holds only what the second check logs.
    log::ScopedCapture capture;
    auto out = verify(r, c.force);
    if (c.result) {
      ASSERT_TRUE(out.result) << out.result.error().debug();
      EXPECT_EQ(*out.result, *c.result);
    } else {
      ASSERT_FALSE(out.result);
      EXPECT_EQ(out.result.error().code(), c.error_code);
    }
    EXPECT_EQ(out.hashed, c.hashed);
    std::vector<std::string> cached;
    for (const auto& [name, _] : r.cache().files) cached.push_back(name);
    // The names come from the file on disk. Where a time before 1970 stopped the write, that is
    // still the earlier record, which is why all three names remain.
    EXPECT_EQ(cached, c.cached_after);
    // An empty needle skips this step, so such a case says nothing about the log.
    if (*c.log_needle) {
      EXPECT_FALSE(capture->matching(c.log_needle).empty());
    }
  }
  log::set_max_level(log::Level::Info);
}

// A record written before the change time was kept: read (its file stays a
// valid cache), hashed again once, then rewritten whole.
TEST(Verification, ARecordWithoutChangeTimeIsHashedAgainOnce) {
  Repo r;
  auto warm = verify(r);
  ASSERT_TRUE(warm.result && *warm.result);
  // Kept to build the older text from, and to compare with the record after it is rewritten.
  VerificationCache old = r.cache();
  std::string text = "{\"files\":{";
  for (const auto& [name, entry] : old.files) {
    // The text ends in an opening brace only before the first entry, so each later entry gets a
    // comma in front.
    if (text.back() != '{') text += ",";
    text += "\"" + name + "\":{\"sha256\":\"" + entry.sha256 + "\",\"fingerprint\":{\"bytes\":" +
            std::to_string(entry.fingerprint.bytes) + ",\"modified\":{\"secs_since_epoch\":" +
            std::to_string(entry.fingerprint.secs) +
            ",\"nanos_since_epoch\":" + std::to_string(entry.fingerprint.nanos) + "}}}";
  }
  text += "}}";
  write_file(r.dir / ".verified.json", text);
  const auto parsed = parse_verification_cache(text);
  ASSERT_TRUE(parsed);
  // A missing change time is read as 0, which does not match the file's real one; this is what
  // leads to the single extra hash.
  EXPECT_EQ(parsed->files.at("a.bin").fingerprint.changed_secs, 0);
  EXPECT_EQ(parsed->files.at("a.bin").fingerprint.changed_nanos, 0u);

  auto first = verify(r);
  ASSERT_TRUE(first.result && *first.result);
  EXPECT_EQ(first.hashed, 3u);
  // The files themselves were not touched, so the rewritten record must equal the first one,
  // change times included.
  EXPECT_EQ(r.cache(), old);
  auto second = verify(r);
  ASSERT_TRUE(second.result && *second.result);
  EXPECT_EQ(second.hashed, 0u);
}

// Records of earlier builds also hold the file's inode, which exFAT, FAT, FUSE
// mounts without use_ino and CIFS with noserverino number afresh at each
// mount: a record whose inode is another while length, write time and change
// time are those of the file is trusted without hashing; one whose change time
// is another is not.
TEST(Verification, ARecordIsTrustedOnLengthAndTimesWhateverInodeItHolds) {
  struct Case {
    const char* name;
    std::function<void(std::string& fingerprint_tail)> edit;  // after "modified":{...}
    std::uint64_t hashed;
  };
  const Case cases[] = {
      {"the inode the file had before a remount",
       [](std::string& tail) { tail.insert(0, ",\"inode\":1234567"); },
       0},
      {"an inode of the wrong type is read past too",
       [](std::string& tail) { tail.insert(0, ",\"inode\":\"x\""); },
       0},
      {"another change time",
       [](std::string& tail) {
         // Only the text after the modified object is passed in, so the first match is the change
         // time. Putting a 1 before its digits turns 1700000000 into 11700000000.
         const auto at = tail.find("\"secs_since_epoch\":") + std::strlen("\"secs_since_epoch\":");
         tail.insert(at, "1");
       },
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Repo r;
    auto warm = verify(r);
    ASSERT_TRUE(warm.result && *warm.result);
    const VerificationCache recorded = r.cache();
    // The record as an earlier build wrote it: every fingerprint with an
    // inode that is not the file's, followed by its change time.
    std::string text = read_file(r.dir / ".verified.json");
    // The match starts at the brace closing the modified object. The loop has no step of its own
    // because the position is moved at the end of the body.
    for (std::size_t at = 0; (at = text.find("},\"changed\":", at)) != std::string::npos;) {
      const std::size_t tail_start = at + 1;
      // The first double brace closes the changed object and then the fingerprint. Adding 1 takes
      // in the former and leaves the latter outside, so the tail is a comma followed by the
      // complete changed member.
      const std::size_t tail_end = text.find("}}", tail_start) + 1;
      std::string tail = text.substr(tail_start, tail_end - tail_start);
      c.edit(tail);
      text.replace(tail_start, tail_end - tail_start, tail);
      // Continues after the edited tail, whose length may have grown; the same entry would
      // otherwise be found and edited again.
      at = tail_start + tail.size();
    }
    // Makes sure the edit took place. If the format changed and the search found nothing, the
    // cases expecting no hashing would pass without testing anything.
    ASSERT_NE(text, read_file(r.dir / ".verified.json"));
    write_file(r.dir / ".verified.json", text);
    auto again = verify(r);
    ASSERT_TRUE(again.result && *again.result);
    EXPECT_EQ(again.hashed, c.hashed);
    // Holds either way: an inode is dropped on reading, and a wrong change time is replaced by the
    // real one after hashing.
    EXPECT_EQ(r.cache(), recorded);
  }
}

TEST(Verification, TimeBefore1970IsHashedAtEveryCheck) {
  // The cache cannot be written while it holds such a time, so no file of
  // the repository gets an entry on disk.
  Repo r;
  set_mtime(r.path(0), -315619200, 0);  // 1960-01-01
  // Two rounds show that nothing is remembered: the second hashes all three files again. No
  // earlier record exists here, unlike in the edge case above, so none is left to fall back on.
  for (int i = 0; i < 2; ++i) {
    auto out = verify(r);
    ASSERT_TRUE(out.result && *out.result);
    EXPECT_EQ(out.hashed, 3u);
  }
  EXPECT_FALSE(fs::exists(r.dir / ".verified.json"));
}

TEST(Verification, EmptyFileListVerifies) {
  Repo r;
  // Leaves the files on disk but asks about none of them; with nothing to disprove, the answer is
  // true.
  r.repository.files.clear();
  auto out = verify(r);
  ASSERT_TRUE(out.result);
  EXPECT_TRUE(*out.result);
}

TEST(Verification, AFileAppendedToWhileHashedIsNotValid) {
  Repo r;
  // 8 << 20 is 8388608 bytes, large enough that the hash takes a while and the appending can
  // overlap it.
  const std::string big(8 << 20, 'z');
  r.add("big.bin", big);
  // Taken before the thread starts, so it describes the file at its pinned length. The first test
  // is for an error, the second for a file that exists.
  auto before = file_fingerprint(r.dir / "big.bin");
  ASSERT_TRUE(before && *before);
  std::atomic<bool> stop{false};
  std::thread appender([&] {
    while (!stop) {
      // The temporary stream is closed at the end of the statement, so each byte reaches the file
      // at once and does not wait in a buffer.
      std::ofstream(r.dir / "big.bin", std::ios::binary | std::ios::app) << 'z';
      std::this_thread::yield();
    }
  });
  // Appending has begun before the hash starts, and goes on while it reads.
  while (fs::file_size(r.dir / "big.bin") == big.size()) std::this_thread::yield();
  log::ScopedCapture capture;
  auto ok = hash_file(r.dir / "big.bin", *r.repository.files.back().sha256, **before);
  // The thread is stopped and joined before any assertion that can leave the test, because
  // destroying a thread that is still joinable ends the program.
  stop = true;
  appender.join();
  ASSERT_TRUE(ok);
  // A change during the check is a negative answer, not an error, and is logged under its own
  // message.
  EXPECT_FALSE(*ok);
  EXPECT_EQ(capture->matching("[model][validation] changed_during_check file=").size(), 1u);
}

TEST(Verification, UnpinnedFileVerifiesOnSizeAndRecordsItsDigest) {
  Repo r;
  r.repository.files.clear();
  r.add("free.bin", std::string(500, 'f'), /*pinned=*/false);
  const std::string digest = sha256_of_file(r.dir / "free.bin");
  {
    log::ScopedCapture capture;
    auto out = verify(r);
    ASSERT_TRUE(out.result && *out.result);
    // Without a pin the digest is not needed for the verdict, but it is still computed once so
    // that it can be logged and recorded.
    EXPECT_EQ(out.hashed, 1u);
    auto warn = capture->matching("[model][validation] unpinned_digest");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].level, log::Level::Warn);
    EXPECT_EQ(warn[0].message,
              "[model][validation] unpinned_digest repository=repo "
              "file=free.bin sha256=" +
                  digest);
    EXPECT_EQ(r.cache().files.at("free.bin").sha256, digest);
  }
  {
    log::ScopedCapture capture;
    auto out = verify(r);
    ASSERT_TRUE(out.result && *out.result);
    EXPECT_EQ(out.hashed, 0u);
    // The warning comes only when the digest is first recorded; a check answered from the record
    // logs nothing at all.
    EXPECT_TRUE(capture->records().empty());
  }
  // The size still counts.
  fs::resize_file(r.dir / "free.bin", 499);
  auto out = verify(r);
  ASSERT_TRUE(out.result);
  EXPECT_FALSE(*out.result);
}

// Without a pinned digest, the digest recorded when the file was first proven
// (or downloaded) is the reference: hashing it again, after a change or with
// force, must give that digest, and a file found changed stays changed.
TEST(Verification, AnUnpinnedFileIsCheckedAgainstItsRecordedDigest) {
  struct Case {
    const char* name;
    std::string bytes;  // written in place of the file, its write time restored
    bool force;
    bool valid;
    std::uint64_t hashed;
  };
  const std::string original(500, 'f');
  const Case cases[] = {
      {"other bytes of its size", "g" + original.substr(1), false, false, 1},
      {"other bytes of its size, with force", "g" + original.substr(1), true, false, 1},
      {"the same bytes written again", original, false, true, 1},
      {"the same bytes, with force", original, true, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Repo r;
    r.repository.files.clear();
    r.add("free.bin", original, /*pinned=*/false);
    const std::string digest = sha256_of_file(r.dir / "free.bin");
    auto warm = verify(r);
    ASSERT_TRUE(warm.result && *warm.result);
    // A write within the same clock tick could get the recorded change time again, and the
    // replaced file would then pass without being hashed.
    testing::wait_until_file_times_pass(r.dir / ".verified.json");
    const auto t = mtime_of(r.dir / "free.bin");
    write_file(r.dir / "free.bin", c.bytes);
    set_mtime(r.dir / "free.bin", t.tv_sec, t.tv_nsec);

    log::ScopedCapture capture;
    auto out = verify(r, c.force);
    ASSERT_TRUE(out.result) << out.result.error().debug();
    EXPECT_EQ(*out.result, c.valid);
    EXPECT_EQ(out.hashed, c.hashed);
    EXPECT_EQ(capture->matching("[model][validation] hash_mismatch file=").size(),
              c.valid ? 0u : 1u);
    // A recorded digest already exists, so the file is compared with it and not announced as a new
    // one.
    EXPECT_TRUE(capture->matching("[model][validation] unpinned_digest").empty());
    // The recorded digest stays the reference either way.
    ASSERT_EQ(r.cache().files.count("free.bin"), 1u);
    // Unlike the entry of a pinned file, this one survives a mismatch: it is the only reference
    // there is, and dropping it would let the next check accept the changed bytes.
    EXPECT_EQ(r.cache().files.at("free.bin").sha256, digest);
    // A file found changed is not taken as it is at the next check either.
    auto next = verify(r);
    ASSERT_TRUE(next.result);
    EXPECT_EQ(*next.result, c.valid);
    // After a mismatch the old times stay on record, so the file is hashed again. After a match
    // the new times were recorded, so no hash is needed.
    EXPECT_EQ(next.hashed, c.valid ? 0u : 1u);
  }
}

TEST(Verification, CacheFormatRoundTripsAndRefusesBadTimes) {
  VerificationCache c;
  // 999999999 is the largest valid number of nanoseconds. The change time is left out here and
  // must come back as it was.
  c.files["x"] = {std::string(64, 'a'), {5, 86400, 999999999}};
  auto text = serialize_verification_cache(c);
  ASSERT_TRUE(text);
  EXPECT_EQ(parse_verification_cache(*text), c);
  // In order: nanoseconds one past the limit, seconds too large for a signed 64-bit number, no
  // write time, a repeated member, a byte order mark, an array for the object, and a byte that is
  // not valid UTF-8.
  for (const char* bad :
       {"{\"files\":{\"x\":{\"sha256\":\"a\",\"fingerprint\":{\"bytes\":1,\"modified\":{"
        "\"secs_since_epoch\":1,\"nanos_since_epoch\":1000000000}}}}}",
        "{\"files\":{\"x\":{\"sha256\":\"a\",\"fingerprint\":{\"bytes\":1,\"modified\":{"
        "\"secs_since_epoch\":18446744073709551615,\"nanos_since_epoch\":0}}}}}",
        "{\"files\":{\"x\":{\"sha256\":\"a\",\"fingerprint\":{\"bytes\":1}}}}",
        "{\"files\":{},\"files\":{}}", "\xef\xbb\xbf{\"files\":{}}", "{\"files\":[]}", "\xff"})
    EXPECT_FALSE(parse_verification_cache(bad)) << bad;
  // The same round trip with a change time that differs from the write time, so mixing up the two
  // would show.
  c.files["z"] = {std::string(64, 'c'), {7, 86400, 1, 90000, 5}};
  text = serialize_verification_cache(c);
  ASSERT_TRUE(text);
  EXPECT_EQ(parse_verification_cache(*text), c);
  // One entry with a negative time makes the whole record unwritable, although x and z are still
  // fine.
  c.files["y"] = {std::string(64, 'b'), {1, -1, 0}};
  EXPECT_FALSE(serialize_verification_cache(c));
  // Replaces the bad entry with one whose write time is valid, so the refusal can only come from
  // the change time.
  c.files["y"] = {std::string(64, 'b'), {1, 1, 0, -1, 0}};
  EXPECT_FALSE(serialize_verification_cache(c));
}

TEST(Verification, JobsReleaseThePermit) {
  Runtime rt(RuntimeOptions{.workers = 2, .blocking_threads = 2});
  Repo r;
  AsyncMutex lock;
  // The coroutine reaches the locals through the lambda object, so that object has to live until
  // the task ends; block_on waits for it here.
  auto run = [&]() -> Task<Result<bool>> {
    auto permit = co_await lock.lock();
    // The permit moves into the task, so the caller no longer holds it and the lock comes free
    // only when the task lets go.
    co_return co_await verify_repository_task(r.root, r.repository, false, std::move(permit));
  };
  auto first = rt.block_on(run());
  ASSERT_TRUE(first && *first);
  // A permit taken here is a temporary that is gone after the statement, so the blocking lock
  // below does not wait for it.
  EXPECT_TRUE(lock.try_lock());
  auto permit = lock.lock_blocking();
  // The task for a single file must hand back its permit as well; force makes it hash c.bin
  // instead of consulting a record.
  auto one = rt.block_on(verify_file_task(r.dir, r.file(2), true, std::move(permit)));
  ASSERT_TRUE(one && *one);
  EXPECT_TRUE(lock.try_lock());
}

}  // namespace
}  // namespace kv::model
