// The updater against a local HTTPS server (a certificate made by openssl for
// this run, a key pair made at run time): version order, manifests, transport
// rules, signature checks, unsafe archives, a read-only install and the swap.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "assets/asset_table.h"
#include "desktop/services/shell_services.h"
#include "platform/updater/install_tree.h"
#include "platform/updater/linux_updater.h"
#include "platform/updater/release_archive.h"
#include "platform/updater/release_target.h"
#include "platform/updater/semantic_version.h"
#include "platform/updater/update_manifest.h"
#include "release_fixtures.h"
#include "runtime/runtime.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using kv::platform::services::DownloadEvent;
using kv::platform::services::UpdateOffer;
using kv::testing::ArchiveEntry;
using kv::testing::Compression;
using kv::testing::FakeHttpServer;
using kv::testing::Reply;
using kv::updater::LinuxUpdater;
using kv::updater::LinuxUpdaterOptions;
using K = ArchiveEntry::Kind;
using kv::Status;

// Precedence is tested on neighbours only, so the order of the list matters: a version put in the
// wrong place fails against the one before or after it. The refused forms come last, since they
// never reach a comparison.
TEST(SemanticVersionTest, PrecedenceAndForms) {
  // Each is below the next.
  const char* ordered[] = {"0.5.0",        "0.5.1-alpha",  "0.5.1-alpha.1", "0.5.1-alpha.beta",
                           "0.5.1-beta",   "0.5.1-beta.2", "0.5.1-beta.11", "0.5.1-rc.1",
                           "0.5.1",        "0.5.2",        "0.10.0",        "1.0.0"};
  // Twelve entries give eleven pairs, and each pair is compared both ways so that a comparison
  // with a one-sided answer fails. Two pairs fail under a plain text comparison: beta.2 below
  // beta.11, and 0.5.2 below 0.10.0, where numbers must count as numbers.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = kv::updater::parse_semantic_version(ordered[i]);
    auto b = kv::updater::parse_semantic_version(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
    EXPECT_LT(kv::updater::compare_versions(*a, *b), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(kv::updater::compare_versions(*b, *a), 0) << ordered[i + 1] << " > " << ordered[i];
  }
  // Build metadata takes no part in precedence: 0.5.1+build.7 compares equal to 0.5.1 and so would
  // never count as newer. The signed version rules further down rely on more than this equality.
  auto build = kv::updater::parse_semantic_version("0.5.1+build.7");
  ASSERT_TRUE(build);
  EXPECT_EQ(kv::updater::compare_versions(*build, *kv::updater::parse_semantic_version("0.5.1")), 0);
  // The parser takes the whole text or nothing. A leading "v", a leading space, a missing or
  // fourth number, leading zeros (00 and the numeric identifier 01) and an empty identifier after
  // "-", "." or "+" are each refused, not trimmed or repaired.
  for (const char* bad : {"", "0.5", "0.5.1.2", "v0.5.1", "00.5.1", "0.5.1-", "0.5.1-01",
                          "0.5.1-a..b", " 0.5.1", "0.5.x", "0.5.1+"})
    EXPECT_FALSE(kv::updater::parse_semantic_version(bad)) << '"' << bad << '"';
}

TEST(UpdateManifestTest, NestingPastTheLimitIsRefusedWhereItPassesIt) {
  const std::string head = R"({"version":"0.6.0","notes":)";
  const std::string tail =
      R"(,"platforms":{"linux-x86_64":{"url":"https://a/k.tar.zst","signature":"c2ln"}}})";
  // Opens and closes the same number of arrays, so the JSON is well formed at any depth. What
  // fails is then either the depth limit or the type of "notes", never the syntax.
  auto nested = [&](int levels) {
    return head + std::string(levels, '[') + std::string(levels, ']') + tail;
  };
  // "notes" must be a text: as deep as allowed, the nesting itself is read.
  auto allowed = kv::updater::parse_update_manifest(nested(511));
  // 511 arrays inside the manifest's own object make 512 levels, the deepest that is read. The
  // failure is therefore about the type of "notes", which shows that the parser got past the
  // nesting.
  ASSERT_FALSE(allowed);
  EXPECT_EQ(allowed.error().message(),
            "the update manifest is not valid: \"notes\" must be a text");
  // One level more is refused. The head is 27 characters long, so the 512th bracket stands at
  // column 27 + 512 = 539. 100000 levels must stop at the same column, which shows that the parser
  // gives up at the limit and does not go on down the input.
  for (int levels : {512, 100000}) {
    auto deep = kv::updater::parse_update_manifest(nested(levels));
    ASSERT_FALSE(deep) << levels;
    EXPECT_EQ(deep.error().message(),
              "the update manifest is not valid: recursion limit exceeded at line 1 column 539")
        << levels;
  }
}

std::string read(const fs::path& p) { return kv::testing::read_file(p); }

// An install tree on disk, a release server and an updater pointed at them.
class UpdaterTest : public ::testing::Test {
 protected:
  // The order matters: the server needs the certificate files, and the snapshot must come after
  // the whole 0.5.1 tree is written. The marker file .kestrovale-install is part of that tree
  // because the updater refuses a tree without it.
  void SetUp() override {
    cert_ = kv::testing::make_self_signed_cert(dir_.path());
    kv::testing::FakeServerOptions o;
    o.cert_file = cert_.cert_file;
    o.key_file = cert_.key_file;
    https_ = std::make_unique<FakeHttpServer>(o);
    fs::create_directories(install_parent());
    fs::create_directories(downloads());
    kv::testing::write_file(install() / "kestrovale", "#!/bin/sh\necho 0.5.1\n");
    fs::permissions(install() / "kestrovale", fs::perms(0755));
    kv::testing::write_file(install() / ".kestrovale-install", "0.5.1\n");
    kv::testing::write_file(install() / "lib" / "libengine.so.1", "engine 0.5.1");
    // Taken of the parent folder, not of the install itself, so that a staging folder or a kept
    // tree left beside the install also counts as a change. A test that alters the tree on purpose
    // has to take it again before it calls expect_nothing_changed.
    before_ = kv::testing::snapshot(install_parent());
  }

  fs::path install_parent() const { return dir_ / "opt"; }
  fs::path install() const { return install_parent() / "kestrovale"; }
  fs::path downloads() const { return dir_ / "downloads"; }

  // An empty endpoint means the manifest on the fixture's own HTTPS server. The server's
  // certificate is self-signed, so it is handed over as the CA file, without which the connection
  // could not be verified. Tests change the returned copy before they build an updater from it.
  LinuxUpdaterOptions options(const std::string& endpoint = "") {
    LinuxUpdaterOptions o;
    o.endpoint = endpoint.empty() ? https_->url("/update.json") : endpoint;
    o.pubkey = key_.pubkey();
    o.current_version = "0.5.1";
    o.tree = {install(), "kestrovale"};
    o.temp_dir = downloads();
    o.ca_file = cert_.cert_file.string();
    return o;
  }

  // Builds a manifest with a single platform entry. Passing another platform therefore leaves this
  // build without an entry at all, which is how the checks for other platforms are made.
  static json manifest(const std::string& version, const std::string& url,
                       const std::string& signature, const char* platform = "linux-x86_64") {
    return {{"version", version},
            {"notes", "Faster imports\n  - fixed the export\n"},
            {"pub_date", "2025-03-01T08:00:00Z"},
            {"platforms", {{platform, {{"url", url}, {"signature", signature}}}}}};
  }

  // Serves `archive` signed by `signer` as the release of `version`.
  void serve_release(const std::string& archive, const std::string& version = "0.6.0",
                     const kv::testing::SigningKey* signer = nullptr, std::string served = "") {
    // The signature is over `archive` even when `served` holds other bytes. That difference is how
    // a test hands out a file that does not match its signature. A null signer means the fixture's
    // key, the one whose public half the updater is configured with.
    const std::string sig = (signer ? signer : &key_)->sign(archive, version);
    https_->on("GET", "/update.json",
               Reply::text(manifest(version, https_->url("/release.tar.zst"), sig).dump(),
                           "application/json"));
    // An empty `served` means the archive itself, so an empty body cannot be asked for this way.
    // Both routes are replaced on each call, and a test that wants its own reply for the file must
    // set it after this call.
    https_->on("GET", "/release.tar.zst",
               Reply::text(served.empty() ? archive : served, "application/octet-stream"));
  }

  // What one download gave: the path of the file or the error, and the events in the order they
  // came. `file` starts as an empty path and download() overwrites it whether or not there was an
  // offer.
  struct Run {
    kv::Result<std::string> file = std::string();
    std::vector<DownloadEvent> events;
  };

  // Does the check and the download in one go, so a full run costs the server one request for the
  // manifest and one for the file. A fatal assertion cannot be used in a function that returns a
  // value, so a missing offer is recorded as a failure and then guarded by hand before the offer
  // is dereferenced.
  Run download(LinuxUpdater& up) {
    auto offer = up.check_now();
    EXPECT_TRUE(offer && *offer) << (offer ? "no update" : offer.error().message());
    Run run;
    if (!offer || !*offer) {
      run.file = kv::plain_error("no offer");
      return run;
    }
    run.file = up.download_now(**offer, [&](const DownloadEvent& e) { run.events.push_back(e); });
    return run;
  }

  // Covers both places an update writes to: the folder around the install and the download folder.
  // After a failed install it thus also demands that the downloaded archive was deleted.
  void expect_nothing_changed() {
    EXPECT_EQ(kv::testing::snapshot(install_parent()), before_);
    EXPECT_TRUE(fs::is_empty(downloads())) << "a downloaded file was left behind";
  }

  // Offers `archive` as 0.6.0 with `signature`: refused with `error`, its file fetched once
  // and the install untouched. Answers the run for further checks.
  Run expect_signature_refused(LinuxUpdater& up, const std::string& archive,
                               const std::string& signature, const std::string& error,
                               const std::string& name) {
    https_->on("GET", "/update.json",
               Reply::text(manifest("0.6.0", https_->url("/release.tar.zst"), signature).dump()));
    // The archive can really be fetched here, so a download made before the signature was judged
    // would show up in the request count.
    https_->on("GET", "/release.tar.zst", Reply::text(archive, "application/octet-stream"));
    // Counted before download(), whose check fetches the manifest. That is the single request
    // allowed for below; fetching the archive as well would make it two.
    const std::size_t requests = https_->request_count();
    Run run = download(up);
    EXPECT_FALSE(run.file) << name;
    // The expectation above does not stop the function, and a run that did succeed has no error to
    // read.
    if (!run.file) {
      EXPECT_EQ(run.file.error().message(), error) << name;
    }
    EXPECT_EQ(https_->request_count(), requests + 1) << name << ": the file was fetched";
    expect_nothing_changed();
    return run;
  }

  // Members are destroyed in reverse order, so the folder, declared first, outlives the server
  // that was given certificate files inside it.
  kv::testing::TempDir dir_{"kv-updater"};
  kv::testing::SelfSignedCert cert_;
  std::unique_ptr<FakeHttpServer> https_;
  kv::testing::SigningKey key_;
  std::vector<std::pair<std::string, std::string>> before_;
};

// A check has three outcomes: an error, a success without an offer, and a success with one. A
// release that is not newer, or has no entry for this platform, is the second and not an error.
TEST_F(UpdaterTest, CheckOffersOnlyNewerReleasesForThisPlatform) {
  struct Case {
    const char* version;
    const char* platform;
    bool offered;
  };
  // 0.5.2-beta.1 is offered because a pre-release of a later patch is still above 0.5.1, while
  // 0.5.1-rc.1 is below it. The last two rows carry a newer version, so the platform alone decides
  // them.
  const Case cases[] = {
      {"0.6.0", "linux-x86_64", true},          {"0.5.2-beta.1", "linux-x86_64", true},
      {"0.5.1", "linux-x86_64", false},         {"0.5.1-rc.1", "linux-x86_64", false},
      {"0.5.0", "linux-x86_64", false},         {"0.6.0", "windows-x86_64", false},
      {"0.6.0", "linux-aarch64", false},
  };
  // One updater serves all the cases while the manifest behind the same address changes, so each
  // check has to fetch the manifest again and not answer from an earlier one.
  LinuxUpdater up(options());
  for (const Case& c : cases) {
    https_->on("GET", "/update.json",
               Reply::text(manifest(c.version, "https://example.invalid/r.tar.zst", "c2ln",
                                    c.platform)
                               .dump()));
    // The signature in these manifests was not made by the fixture's key, and the release is
    // offered all the same: the check does not judge signatures. That is left to download_now.
    auto r = up.check_now();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->has_value(), c.offered) << c.version << " " << c.platform;
    // Asks for the offer as well as for the case, because the expectation above goes on after a
    // failure and an empty optional must not be dereferenced.
    if (c.offered && *r) {
      const UpdateOffer& o = **r;
      EXPECT_EQ(o.current_version, "0.5.1");
      EXPECT_EQ(o.version, c.version);
      EXPECT_EQ(o.date, "2025-03-01T08:00:00Z");
      EXPECT_EQ(o.body, "Faster imports\n  - fixed the export\n");
      EXPECT_EQ(o.url, "https://example.invalid/r.tar.zst");
      EXPECT_EQ(json::parse(o.raw_json)["platforms"].begin().key(), "linux-x86_64");
    }
  }
  // Not a manifest: a clear failure, no offer.
  for (const char* body : {"[1,2]", "{\"version\": 6}", "{\"version\":\"six\",\"platforms\":{}}",
                           "not json"}) {
    // The four bodies fail for different reasons: an array at the top, a version that is a number,
    // a version that is not a semantic version, and text that is not JSON. Only the word
    // "manifest" is looked for, since the rest of the message differs.
    https_->on("GET", "/update.json", Reply::text(body));
    auto r = up.check_now();
    ASSERT_FALSE(r) << body;
    EXPECT_NE(r.error().message().find("manifest"), std::string::npos) << r.error().message();
  }
  // An answer with an error status is reported by that status, not as a bad manifest.
  https_->on("GET", "/update.json", Reply::status_only(500));
  auto r = up.check_now();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the update endpoint answered with status 500");
}

// The https rule holds for four addresses: the endpoint, a redirect of the endpoint, the release
// file and a redirect of the file. The second server only counts requests that should never
// arrive.
TEST_F(UpdaterTest, PlainHttpAndRedirectsToHttpAreRefused) {
  FakeHttpServer plain;
  // The manifest served over plain HTTP is a good one with a newer version, so if the updater did
  // go there it would find an offer and the test would fail.
  plain.on("GET", "/update.json",
           Reply::text(manifest("0.6.0", "https://example.invalid/r", "c2ln").dump()));
  {
    LinuxUpdater up(options(plain.url("/update.json")));
    auto r = up.check_now();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the update endpoint must be an https address");
  }
  // The first hop is https and passes; the rule has to be applied again to the address the
  // redirect names, before it is followed.
  https_->on("GET", "/update.json", Reply::redirect(302, plain.url("/update.json")));
  {
    LinuxUpdater up(options());
    auto r = up.check_now();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("which is not an https address"), std::string::npos)
        << r.error().message();
  }
  // Zero requests shows that both refusals came from looking at the address, not from a connection
  // that was made and then dropped.
  EXPECT_EQ(plain.request_count(), 0u);
  // An https redirect is followed.
  https_->on("GET", "/moved.json",
             Reply::text(manifest("0.6.0", "https://example.invalid/r", "c2ln").dump()));
  // Redirects as such are allowed. This offer is also the starting point for the file checks
  // below.
  https_->on("GET", "/update.json", Reply::redirect(301, https_->url("/moved.json")));
  LinuxUpdater up(options());
  auto r = up.check_now();
  ASSERT_TRUE(r && *r) << (r ? "none" : r.error().message());

  // The release file itself: plain HTTP, and a redirect to it, are refused too.
  const std::string archive = kv::testing::make_archive(kv::testing::release_tree("0.6.0"));
  plain.on("GET", "/release.tar.zst", Reply::text(archive));
  // The offer is edited by hand because the check only gives what the manifest says. It gets a
  // signature that is right for the archive and its version, so the address is the only thing left
  // to refuse.
  UpdateOffer offer = **r;
  offer.signature = key_.sign(archive, "0.6.0");
  offer.url = plain.url("/release.tar.zst");
  auto plain_file = up.download_now(offer, [](const DownloadEvent&) {});
  ASSERT_FALSE(plain_file);
  EXPECT_EQ(plain_file.error().message(), "the update file's address must be an https address");
  https_->on("GET", "/release.tar.zst", Reply::redirect(307, plain.url("/release.tar.zst")));
  offer.url = https_->url("/release.tar.zst");
  auto redirected = up.download_now(offer, [](const DownloadEvent&) {});
  ASSERT_FALSE(redirected);
  EXPECT_NE(redirected.error().message().find("which is not an https address"),
            std::string::npos);
  // Still zero after the two file attempts, although the plain server holds a correctly signed
  // archive that would have been accepted on its contents.
  EXPECT_EQ(plain.request_count(), 0u);
  expect_nothing_changed();
}

// Here the signature is well formed and names the right version, so the file is fetched and only
// then fails. The last part is the opposite: a malformed signature, which stops the run before any
// fetch.
TEST_F(UpdaterTest, FilesThatFailVerificationAreDeletedAndNothingIsUnpacked) {
  const std::string archive = kv::testing::make_archive(kv::testing::release_tree("0.6.0"));
  kv::testing::SigningKey other;
  std::string tampered = archive;
  // Flips the lowest bit of the middle byte. The length stays the same, so nothing but the
  // signature can tell the two files apart.
  tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 0x01);
  // Half of the archive, used in two ways: served as a complete reply of its own length, where the
  // transfer succeeds and the signature fails, and later under the full length, where the transfer
  // itself fails.
  const std::string truncated = archive.substr(0, archive.size() / 2);
  // A row varies either the key that signs or the bytes that are served; a null signer stands for
  // the configured key.
  struct Case {
    const char* name;
    const kv::testing::SigningKey* signer;
    std::string served;
    const char* error;
  };
  const Case cases[] = {
      {"signed by another key", &other, archive,
       "the update's signature does not verify against the configured public key"},
      {"a byte changed", nullptr, tampered,
       "the update's signature does not verify against the configured public key"},
      {"cut short", nullptr, truncated,
       "the update's signature does not verify against the configured public key"},
  };
  LinuxUpdater up(options());
  for (const Case& c : cases) {
    serve_release(archive, "0.6.0", c.signer, c.served);
    Run run = download(up);
    ASSERT_FALSE(run.file) << c.name;
    EXPECT_EQ(run.file.error().message(), c.error) << c.name;
    expect_nothing_changed();
  }
  // A body that ends before its announced length fails as a download.
  Reply cut;
  // Announces the full length, sends half of it and closes the connection. The updater must treat
  // that as a broken transfer and not go on to verify the half it has.
  cut.content_length = archive.size();
  cut.steps = {kv::testing::write(truncated), kv::testing::close()};
  serve_release(archive);
  // Set after serve_release, which puts the whole archive on this same route and would otherwise
  // replace the cut reply.
  https_->on("GET", "/release.tar.zst", cut);
  Run run = download(up);
  ASSERT_FALSE(run.file);
  // Finding the text at position 0 makes this a test for a prefix. The rest of the message comes
  // from the transport and is not pinned down.
  EXPECT_EQ(run.file.error().message().rfind("failed to download the update: ", 0), 0u)
      << run.file.error().message();
  expect_nothing_changed();
  // A signature that is not in the format at all is refused before downloading.
  https_->on("GET", "/update.json",
             Reply::text(manifest("0.6.0", https_->url("/release.tar.zst"), "bm90IGEgc2ln").dump()));
  const std::size_t requests = https_->request_count();
  run = download(up);
  ASSERT_FALSE(run.file);
  EXPECT_EQ(run.file.error().message(), "the update's signature is not in the expected form");
  EXPECT_EQ(https_->request_count(), requests + 1);  // the manifest only
  expect_nothing_changed();
}

// These archives are properly signed, so each one downloads without error and it is install_now
// that has to refuse it. A signature vouches for where an archive comes from, not for the paths
// inside it.
TEST_F(UpdaterTest, UnsafeArchivesAreRefusedAndTheInstallIsUntouched) {
  // Puts the bad entries after a whole good release tree. The extra entry is then the only reason
  // to refuse, and the good entries before it must not reach the install.
  auto with = [](std::vector<ArchiveEntry> extra) {
    auto tree = kv::testing::release_tree("0.6.0");
    tree.insert(tree.end(), extra.begin(), extra.end());
    return tree;
  };
  struct Case {
    const char* name;
    std::vector<ArchiveEntry> entries;
    const char* error;
  };
  // Links are measured from their own folder: "../../etc" in lib goes up once to the top and once
  // more out of it. In "through a link", the link "up" to lib stays inside and is allowed, and it
  // is the file written through it that is refused. The last row leaves out the good tree, so the
  // marker file and the executable are missing.
  const Case cases[] = {
      {"dot-dot", with({{K::File, "../x", "escaped"}}),
       "the update archive holds an unsafe entry \"../x\": a \"..\" component"},
      {"dot-dot inside", with({{K::File, "lib/../../x", "escaped"}}),
       "the update archive holds an unsafe entry \"lib/../../x\": a \"..\" component"},
      {"absolute", with({{K::File, "/tmp/kv-updater-absolute", "escaped"}}),
       "the update archive holds an unsafe entry \"/tmp/kv-updater-absolute\": an absolute path"},
      {"link out", with({{K::Symlink, "lib/etc", "", "../../etc", 0777}}),
       "the update archive holds an unsafe entry \"lib/etc\": a link that leaves the install "
       "folder"},
      {"absolute link", with({{K::Symlink, "passwd", "", "/etc/passwd", 0777}}),
       "the update archive holds an unsafe entry \"passwd\": a link that leaves the install "
       "folder"},
      {"through a link", with({{K::Symlink, "up", "", "lib", 0777}, {K::File, "up/x", "x"}}),
       "the update archive holds an unsafe entry \"up/x\": a path through a link or a file"},
      {"hard link out", with({{K::Hardlink, "shadow", "", "../../etc/shadow"}}),
       "the update archive holds an unsafe entry \"shadow\": a hard link that leaves the install "
       "folder"},
      {"device", with({{K::CharDevice, "null", "", "", 0666}}),
       "the update archive holds an unsafe entry \"null\": a device or other special file"},
      {"fifo", with({{K::Fifo, "pipe", "", "", 0644}}),
       "the update archive holds an unsafe entry \"pipe\": a device or other special file"},
      {"no install tree", {{K::File, "README", "just a file"}},
       "the update archive does not hold an install tree (.kestrovale-install and kestrovale at "
       "its top)"},
  };
  LinuxUpdater up(options());
  for (const Case& c : cases) {
    serve_release(kv::testing::make_archive(c.entries));
    Run run = download(up);
    ASSERT_TRUE(run.file) << c.name << ": " << run.file.error().message();
    Status s = up.install_now(*run.file);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), c.error) << c.name;
    // The downloaded archive must be gone too, although it passed verification: a refused install
    // does not keep it for another attempt.
    expect_nothing_changed();
  }
  // The snapshot covers only the folder around the install. These two paths lie outside it, one
  // level above that folder and in /tmp, so they are looked at separately.
  EXPECT_FALSE(fs::exists(dir_ / "x"));
  EXPECT_FALSE(fs::exists("/tmp/kv-updater-absolute"));
}

// Runs `fn` on a thread without the capabilities that let root write anywhere,
// so permission bits hold for it as for any user.
void without_dac_override(const std::function<void()>& fn) {
  // Linux keeps capabilities per thread, and the raw system calls below change the calling thread
  // only. A thread of its own lets them go for good when it ends, and the rest of the test keeps
  // its rights.
  std::thread t([&] {
    if (geteuid() == 0) {
      // Version 3 of the interface holds 64 capability bits in two 32-bit words, hence the array
      // of two. Capability n is bit n % 32 of word n / 32, so the three removed here, numbers 1 to
      // 3, are bits 1 to 3 of the first word. A pid of 0 means the calling thread.
      __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[2]{};
      ASSERT_EQ(syscall(SYS_capget, &head, data), 0);
      for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
        data[cap / 32].effective &= ~(1u << (cap % 32));
      ASSERT_EQ(syscall(SYS_capset, &head, data), 0);  // this thread only
    }
    fn();
  });
  // `fn` and whatever it refers to live in the caller, which reads the result right after this
  // call, so the thread must have ended by then.
  t.join();
}

TEST_F(UpdaterTest, AnInstallThatCannotBeWrittenIsRefusedWithNothingChanged) {
  serve_release(kv::testing::make_archive(kv::testing::release_tree("0.6.0")));
  LinuxUpdater up(options());
  Run run = download(up);
  ASSERT_TRUE(run.file) << run.file.error().message();
  // Both folders are closed to writing, since swapping a folder needs write permission on its
  // parent, not just on the folder itself.
  fs::permissions(install_parent(), fs::perms(0555));
  fs::permissions(install(), fs::perms(0555));
  Status s;
  without_dac_override([&] { s = up.install_now(*run.file); });
  // Put back before the first assertion, because a failed assertion leaves the test at once and
  // would leave folders that the temporary directory could not empty for an ordinary user.
  fs::permissions(install_parent(), fs::perms(0755));
  fs::permissions(install(), fs::perms(0755));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("the install folder " + install().string() +
                                          " cannot be written (Permission denied)",
                                      0),
            0u)
      << s.error().message();
  expect_nothing_changed();

  // A tree not installed from a release (a package's files, a build folder)
  // refuses before anything is downloaded.
  fs::remove(install() / ".kestrovale-install");
  // The marker file was removed on purpose, so the state to compare with has to be taken anew.
  before_ = kv::testing::snapshot(install_parent());
  const std::size_t requests = https_->request_count();
  run = download(up);
  ASSERT_FALSE(run.file);
  EXPECT_NE(run.file.error().message().find("was not installed from a release archive"),
            std::string::npos);
  // The one request is the manifest. The check still offers the release; it is the download that
  // looks at the install tree first and stops there.
  EXPECT_EQ(https_->request_count(), requests + 1);
  expect_nothing_changed();
}

// Follows a release all the way: events, the downloaded file, the swap, the kept tree and its
// removal. It runs once for each compression in the same fixture, so each round has to end with
// the 0.5.1 tree back in place.
TEST_F(UpdaterTest, AGoodReleaseSwapsTheTreeAndKeepsTheOldOne) {
  for (Compression compression : {Compression::Zstd, Compression::Gzip}) {
    SCOPED_TRACE(compression == Compression::Zstd ? "zstd" : "gzip");
    const std::string archive =
        kv::testing::make_archive(kv::testing::release_tree("0.6.0"), compression);
    serve_release(archive);
    // The inode of the install folder, compared after the swap. The old folder still exists then
    // under its other name, so its number cannot have been reused, and a different number means
    // the folder was replaced, not filled with new files.
    struct stat before {};
    ASSERT_EQ(::stat(install().c_str(), &before), 0);
    // The running program's open executable.
    const int running = ::open((install() / "kestrovale").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(running, 0);
    LinuxUpdater up(options());
    Run run = download(up);
    ASSERT_TRUE(run.file) << run.file.error().message();
    // Started, at least one Progress and Finished. This bound is fatal because the lines below
    // read the first and last events.
    ASSERT_GE(run.events.size(), 3u);
    EXPECT_EQ(run.events.front().kind, DownloadEvent::Kind::Started);
    EXPECT_EQ(run.events.front().content_length, archive.size());
    EXPECT_EQ(run.events.back().kind, DownloadEvent::Kind::Finished);
    std::uint64_t sum = 0;
    // Goes over the events between the first and the last. The chunk lengths are increments and
    // not running totals, so they must add up to the size of the archive.
    for (std::size_t i = 1; i + 1 < run.events.size(); ++i) {
      EXPECT_EQ(run.events[i].kind, DownloadEvent::Kind::Progress);
      sum += run.events[i].chunk_length;
    }
    EXPECT_EQ(sum, archive.size());
    // The file waiting to be installed is readable and writable by its owner and by no one else
    // (mode 0600).
    EXPECT_EQ(fs::status(*run.file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    ASSERT_TRUE(up.install_now(*run.file));
    EXPECT_FALSE(fs::exists(*run.file));
    EXPECT_EQ(read(install() / "kestrovale"), "#!/bin/sh\necho 0.6.0\n");
    EXPECT_EQ(fs::status(install() / "kestrovale").permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(read(install() / "lib" / "libengine-copy.so"), "engine 0.6.0");
    EXPECT_EQ(fs::read_symlink(install() / "lib" / "libengine.so"), "libengine.so.2");
    // A file that only the old tree had must be gone: the new tree replaces the old one and is not
    // merged into it.
    EXPECT_FALSE(fs::exists(install() / "lib" / "libengine.so.1"));
    struct stat st {};
    ASSERT_EQ(::stat(install().c_str(), &st), 0);
    EXPECT_NE(st.st_ino, before.st_ino);

    const fs::path kept = kv::updater::previous_tree({install(), "kestrovale"});
    EXPECT_EQ(kept, install_parent() / ".kestrovale.previous");
    EXPECT_EQ(read(kept / "kestrovale"), "#!/bin/sh\necho 0.5.1\n");
    EXPECT_EQ(read(kept / "lib" / "libengine.so.1"), "engine 0.5.1");
    char buf[64] = {};
    // Read through the descriptor opened before the swap. The old file was moved with its folder
    // and not overwritten, so a program that is still running keeps reading its own version. One
    // byte of the zeroed buffer is left unread to end the string.
    ASSERT_GT(::pread(running, buf, sizeof buf - 1, 0), 0);
    EXPECT_STREQ(buf, "#!/bin/sh\necho 0.5.1\n");
    ::close(running);
    EXPECT_TRUE(fs::is_empty(downloads()));
    // Only the new tree and the kept one: no staging folder is left.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(install_parent()))
      names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".kestrovale.previous", "kestrovale"}));

    // The next start succeeded: the kept tree goes.
    kv::updater::finish_previous_install({install(), "kestrovale"});
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_TRUE(fs::exists(install() / "kestrovale"));

    // Back to the first tree for the next compression.
    fs::remove_all(install());
    kv::testing::write_file(install() / "kestrovale", "#!/bin/sh\necho 0.5.1\n");
    fs::permissions(install() / "kestrovale", fs::perms(0755));
    kv::testing::write_file(install() / ".kestrovale-install", "0.5.1\n");
    kv::testing::write_file(install() / "lib" / "libengine.so.1", "engine 0.5.1");
  }
}

TEST_F(UpdaterTest, AFileWithoutALengthReportsNoneAndStillInstalls) {
  const std::string archive = kv::testing::make_archive(kv::testing::release_tree("0.6.0"));
  serve_release(archive);
  Reply chunked;  // steps without a length: chunked transfer
  // The first 100 bytes and the rest go out as two writes, and together they are the signed
  // archive unchanged.
  chunked.steps = {kv::testing::write(archive.substr(0, 100)), kv::testing::write(archive.substr(100))};
  https_->on("GET", "/release.tar.zst", chunked);
  LinuxUpdater up(options());
  Run run = download(up);
  ASSERT_TRUE(run.file) << run.file.error().message();
  EXPECT_EQ(run.events.front().kind, DownloadEvent::Kind::Started);
  // An unknown length is reported as no value, not as 0, so a listener can tell it from an empty
  // file.
  EXPECT_FALSE(run.events.front().content_length.has_value());
  ASSERT_TRUE(up.install_now(*run.file));
  EXPECT_EQ(read(install() / "share" / "notes.txt"), "notes of 0.6.0");
}

// The version a release is offered under is the one its signature names, and
// newer: a server cannot hand out an older signed release as a new one.
TEST_F(UpdaterTest, TheSignedVersionMustBeTheOfferedOneAndNewer) {
  const std::string archive = kv::testing::make_archive(kv::testing::release_tree("0.6.0"));
  struct Case {
    const char* name;
    std::string signature;
    const char* error;
  };
  // The archive is the genuine 0.6.0 in each row, so only the trusted comment decides.
  // 0.6.0+build.7 has the same precedence as 0.6.0 and is still refused, since the signed version
  // must match the offered one as written. In the last row the new comment names the right
  // version, but it is itself covered by a signature, which the change breaks.
  const Case cases[] = {
      {"minisign's default comment",
       key_.sign_with_comment(archive, "timestamp:1700000000\tfile:release.tar.zst\thashed"),
       "the update's signature names no version (its trusted comment holds no \"version:\" "
       "field)"},
      {"an older release offered as this one", key_.sign(archive, "0.5.0"),
       "the update's signature is for version 0.5.0, not for the offered 0.6.0"},
      {"the same precedence written otherwise", key_.sign(archive, "0.6.0+build.7"),
       "the update's signature is for version 0.6.0+build.7, not for the offered 0.6.0"},
      {"two versions", key_.sign_with_comment(archive, "version:0.6.0\tversion:0.4.0"),
       "the update's signature names more than one version"},
      {"a comment changed after signing",
       kv::testing::with_trusted_comment(key_.sign(archive, "0.5.0"), "version:0.6.0"),
       "the update's signature does not verify against the configured public key"},
  };
  LinuxUpdater up(options());
  // Each of these is refused from the signature text alone, so the helper's rule of a single
  // request holds for the changed comment as well.
  for (const Case& c : cases) expect_signature_refused(up, archive, c.signature, c.error, c.name);
  // An offer made without the check (the manifest is not the only way in):
  // the signed version must still be above the running one.
  for (const char* version : {"0.5.1", "0.5.0", "0.5.1-rc.1"}) {
    UpdateOffer offer;
    offer.current_version = "0.5.1";
    offer.version = version;
    offer.url = https_->url("/release.tar.zst");
    // Signed for exactly the version that is offered, so the two agree and only the rule that it
    // must be above the running version is left to refuse it.
    offer.signature = key_.sign(archive, version);
    const std::size_t requests = https_->request_count();
    auto file = up.download_now(offer, [](const DownloadEvent&) {});
    ASSERT_FALSE(file) << version;
    EXPECT_EQ(file.error().message(), std::string("the update's version ") + version +
                                          " is not above the running version 0.5.1");
    // No check was made, so not even the manifest is requested: the count does not move at all.
    EXPECT_EQ(https_->request_count(), requests) << version;
    expect_nothing_changed();
  }
}

// A signature binds the product, platform and architecture as well as the
// version: another platform's or product's signed build of the same version,
// put under this build's entry, is refused before anything is fetched.
TEST_F(UpdaterTest, TheSignedProductPlatformAndArchitectureMustBeThisBuilds) {
  // The comments and messages below spell out this target, so the test holds for a Linux build on
  // x86_64. The manifest key is made of platform and architecture only; the product is told apart
  // by the signature alone.
  EXPECT_EQ(kv::updater::this_build_target(),
            (kv::updater::ReleaseTarget{"Kestrovale", "linux", "x86_64"}));
  EXPECT_EQ(kv::updater::manifest_platform_key(kv::updater::this_build_target()), "linux-x86_64");
  const std::string archive = kv::testing::make_archive(kv::testing::release_tree("0.6.0"));
  struct Case {
    const char* name;
    const char* comment;
    const char* error;
  };
  // Values are compared exactly, so "Linux" is not "linux". Field names must match whole, so
  // "architecture:" does not count as "arch:". A repeated field is refused even though its first
  // value is the right one, so the outcome does not depend on which one is read.
  const Case cases[] = {
      {"another platform's build",
       "product:Kestrovale\tplatform:windows\tarch:x86_64\tversion:0.6.0",
       "the update's signature is for platform \"windows\", not for this program's \"linux\""},
      {"another architecture's build",
       "product:Kestrovale\tplatform:linux\tarch:aarch64\tversion:0.6.0",
       "the update's signature is for architecture \"aarch64\", not for this program's \"x86_64\""},
      {"another product's build", "product:Tallisk\tplatform:linux\tarch:x86_64\tversion:0.6.0",
       "the update's signature is for product \"Tallisk\", not for this program's \"Kestrovale\""},
      {"the platform in another case",
       "product:Kestrovale\tplatform:Linux\tarch:x86_64\tversion:0.6.0",
       "the update's signature is for platform \"Linux\", not for this program's \"linux\""},
      {"a signature that names only the version", "timestamp:1700000000\tversion:0.6.0",
       "the update's signature names no product (its trusted comment holds no \"product:\" field)"},
      {"no platform", "product:Kestrovale\tarch:x86_64\tversion:0.6.0",
       "the update's signature names no platform (its trusted comment holds no \"platform:\" "
       "field)"},
      {"no architecture", "product:Kestrovale\tplatform:linux\tversion:0.6.0",
       "the update's signature names no architecture (its trusted comment holds no \"arch:\" "
       "field)"},
      {"a field name that only begins the same",
       "product:Kestrovale\tplatform:linux\tarchitecture:x86_64\tversion:0.6.0",
       "the update's signature names no architecture (its trusted comment holds no \"arch:\" "
       "field)"},
      {"two platforms",
       "product:Kestrovale\tplatform:linux\tplatform:windows\tarch:x86_64\tversion:0.6.0",
       "the update's signature names more than one platform"},
  };
  LinuxUpdater up(options());
  for (const Case& c : cases) {
    // Signed with the configured key, comment included, so the signature itself is valid and the
    // refusal can only come from what the fields say.
    const std::string signature = key_.sign_with_comment(archive, c.comment);
    const Run run = expect_signature_refused(up, archive, signature, c.error, c.name);
    // Not even a Started event goes out, so a listener never sees a download begin that was
    // refused on its signature.
    EXPECT_TRUE(run.events.empty()) << c.name;
  }
  // This build's fields in any order among others: fetched, verified and installed.
  https_->on("GET", "/update.json",
             Reply::text(manifest("0.6.0", https_->url("/release.tar.zst"),
                                  key_.sign_with_comment(
                                      archive,
                                      "version:0.6.0\tarch:x86_64\tfile:k.tar.zst\tplatform:linux\t"
                                      "product:Kestrovale"))
                             .dump()));
  // The comment has the version first and the product last. Its "file" field names another file
  // than the address does and is not held against it.
  Run run = download(up);
  ASSERT_TRUE(run.file) << run.file.error().message();
  ASSERT_TRUE(up.install_now(*run.file));
  EXPECT_EQ(read(install() / "kestrovale"), "#!/bin/sh\necho 0.6.0\n");
}

// What an archive may unpack is bounded by what its entries declare, holes of
// sparse files included, and no entry writes beyond what it declared.
TEST_F(UpdaterTest, ArchivesAreBoundedByTheirDeclaredSizes) {
  using Raw = kv::testing::RawTarEntry;
  // Unlike the helper of the same name in other tests, this one returns the finished archive and
  // not the list of entries.
  auto with = [](std::vector<ArchiveEntry> extra) {
    auto tree = kv::testing::release_tree("0.6.0");
    tree.insert(tree.end(), extra.begin(), extra.end());
    return kv::testing::make_archive(tree);
  };
  // The good tree as raw entries, then `extra`.
  auto raw_with = [](std::vector<Raw> extra) {
    // Written by hand because these cases need headers that contradict themselves. The type
    // characters are those of tar: '5' is a folder, '0' a file and '1' a hard link. The marker
    // file and the executable are included so that the extra entry is the only thing wrong.
    std::vector<Raw> tree = {{"./", '5'},
                             {"./kestrovale", '0', "", {}, "#!/bin/sh\necho 0.6.0\n"},
                             {"./.kestrovale-install", '0', "", {}, "0.6.0\n"}};
    tree.insert(tree.end(), extra.begin(), extra.end());
    return kv::testing::make_raw_archive(tree);
  };
  // A sparse file of `size` bytes whose map is `map` ("offset,length,…"),
  // carrying `data` bytes of data.
  auto sparse = [](const std::string& name, const std::string& size, const std::string& map,
                   std::size_t data) {
    // The map is a list of offset and length pairs, so the number of blocks is half the number of
    // values: "0,4096" has one comma and gives (1 + 1) / 2 = 1, and a map with three commas gives
    // 2.
    const std::size_t blocks =
        static_cast<std::size_t>(std::count(map.begin(), map.end(), ',') + 1) / 2;
    // The three records are the GNU sparse fields of a pax header. Size, map and data are passed
    // in separately and not checked against each other, which lets a case declare 10 bytes and
    // carry 4096.
    return Raw{name,
               '0',
               "",
               {{"GNU.sparse.size", size},
                {"GNU.sparse.numblocks", std::to_string(blocks)},
                {"GNU.sparse.map", map}},
               std::string(data, 'x')};
  };
  auto refused = [](const char* name, const char* why) {
    return std::string("the update archive holds an unsafe entry \"") + name + "\": " + why;
  };
  const std::string too_big = "the update archive unpacks to more than the size allowed";
  constexpr std::uint64_t kGiB = 1ull << 30;
  // Declares 100 GiB and holds 4 bytes of data; the rest is a hole.
  const std::string hundred_gb_sparse =
      kv::testing::make_archive({{K::File, "big", "data", "", 0644, 100 * kGiB}});
  // Makes sure that the archive really is tiny. A limit on the size of the download could not
  // catch it, only one on the declared size.
  EXPECT_LT(hundred_gb_sparse.size(), 1024u);
  // `cap` is the limit in bytes on everything the archive unpacks to, set anew for each row.
  struct Case {
    const char* name;
    std::string archive;
    std::uint64_t cap;
    std::string error;
  };
  // Two files of 600 bytes pass a cap of 1000 only together, so the sum is what counts. In the map
  // that reaches far, the lengths add up to the declared 4096 and only the second offset is out of
  // range. In the range given twice, both offsets fit in 2048 and the 4096 bytes written are too
  // many. Position and amount therefore both need a check.
  const Case cases[] = {
      {"a tiny archive with a 100 GB sparse file", hundred_gb_sparse, 100u << 20, too_big},
      {"the same under the default cap", hundred_gb_sparse,
       kv::updater::UnpackLimits{}.max_total_bytes, too_big},
      {"the same inside a good tree", with({{K::File, "share/big", "data", "", 0644, 100 * kGiB}}),
       100u << 20, too_big},
      {"files over the cap together",
       with({{K::File, "a", std::string(600, 'a')}, {K::File, "b", std::string(600, 'b')}}), 1000,
       too_big},
      {"a sparse map past the declared size", raw_with({sparse("big", "10", "0,4096", 4096)}),
       100u << 20, refused("big", "data beyond its declared size")},
      {"a sparse map reaching far past it",
       raw_with({sparse("big", "4096", "0,2048,1000000000000000,2048", 4096)}), 100u << 20,
       refused("big", "data beyond its declared size")},
      {"one range given twice", raw_with({sparse("big", "2048", "0,2048,0,2048", 4096)}),
       100u << 20, refused("big", "data beyond its declared size")},
      {"a file named \".\"", with({{K::File, ".", "data"}}), 100u << 20,
       refused(".", "an entry for the install folder itself")},
      {"a file named \"./\" carrying data", raw_with({{"./", '0', "", {}, "data"}}), 100u << 20,
       refused("./", "an entry for the install folder itself")},
      {"a file named \"././\"", raw_with({{"././", '0', "", {}, "data"}}), 100u << 20,
       refused("././", "an entry for the install folder itself")},
      {"a link named \".\"", with({{K::Symlink, ".", "", "lib", 0777}}), 100u << 20,
       refused(".", "an entry for the install folder itself")},
      {"a hard link named \"./\"", with({{K::Hardlink, "./", "", "./kestrovale"}}), 100u << 20,
       refused("./", "an entry for the install folder itself")},
      // A file entry named with a slash is read as a folder, with its data.
      {"a folder carrying data", raw_with({{"more/", '0', "", {}, "data"}}), 100u << 20,
       refused("more/", "data on an entry that is not a file")},
      {"a hard link carrying data",
       raw_with({{"copy", '1', "./kestrovale", {{"path", "copy"}}, "data"}}), 100u << 20,
       refused("copy", "data on an entry that is not a file")},
  };
  for (const Case& c : cases) {
    serve_release(c.archive);
    // The cap is part of the options an updater is built from, so each row needs an updater of its
    // own.
    LinuxUpdaterOptions o = options();
    o.install.unpack.max_total_bytes = c.cap;
    LinuxUpdater up(o);
    Run run = download(up);
    // The cap bears on unpacking, not on the download, so even the archive with the huge file gets
    // this far.
    ASSERT_TRUE(run.file) << c.name << ": " << run.file.error().message();
    Status s = up.install_now(*run.file);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), c.error) << c.name;
    expect_nothing_changed();
  }

  // Unpacked into a folder of its own: the huge file is refused before it is
  // created, and the entry past its size before anything of it is written.
  for (const auto& [archive, leftover] :
       {std::pair{hundred_gb_sparse, std::string()},
        std::pair{raw_with({sparse("big", "10", "0,4096", 4096)}), std::string("f:")}}) {
    // Calls the unpacker directly, because install_now leaves no staging folder behind after a
    // failure and so hides how far the unpacking got.
    kv::testing::TempDir dest("kv-unpack");
    const fs::path file = dest / "release.tar.zst";
    kv::testing::write_file(file, archive);
    fs::create_directory(dest / "out");
    // The unpacker writes below an open folder given by its descriptor. The caller opened it and
    // closes it again, whatever the result.
    const int fd = ::open((dest / "out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Status s = kv::updater::unpack_release_archive(file, fd, {100u << 20});
    ::close(fd);
    ASSERT_FALSE(s);
    // Stays "none" if no entry named "big" is found in the folder, which tells a file that was
    // never created from one that was created and left empty.
    std::string big = "none";
    for (const auto& [path, what] : kv::testing::snapshot(dest / "out"))
      if (path == "big") big = what;
    // The sparse archive must leave no file at all. The other one leaves "f:" with nothing after
    // it: the file was created, but none of its 4096 bytes were written, not even the 10 it had
    // declared.
    EXPECT_EQ(big, leftover.empty() ? "none" : leftover);
  }

  // A sparse file within the cap keeps its size and its hole.
  serve_release(with({{K::File, "share/sparse.bin", "head", "", 0644, 1u << 20}}));
  LinuxUpdaterOptions o = options();
  // The cap is 2 MiB and the sparse file declares 1 MiB, which leaves room for the rest of the
  // release tree.
  o.install.unpack.max_total_bytes = 2u << 20;
  LinuxUpdater up(o);
  Run run = download(up);
  ASSERT_TRUE(run.file) << run.file.error().message();
  Status s = up.install_now(*run.file);
  ASSERT_TRUE(s) << s.error().message();
  const std::string sparse_bytes = read(install() / "share" / "sparse.bin");
  // The size is the declared 1048576 bytes although only 4 were stored. Everything after "head"
  // must read as zeros, which is what a hole gives.
  ASSERT_EQ(sparse_bytes.size(), 1u << 20);
  EXPECT_EQ(sparse_bytes.substr(0, 4), "head");
  EXPECT_EQ(sparse_bytes.find_first_not_of('\0', 4), std::string::npos);
}

// Links are judged by where they lead once the whole tree is there, through
// the other links on the way, whatever their order in the archive.
TEST_F(UpdaterTest, LinksAreJudgedByWhereTheyLead) {
  auto with = [](std::vector<ArchiveEntry> extra) {
    auto tree = kv::testing::release_tree("0.6.0");
    tree.insert(tree.end(), extra.begin(), extra.end());
    return tree;
  };
  // Builds the message for a refused entry. The name in it is that of the link that leads out, not
  // of the links it passes through.
  auto refused = [](const char* name, const char* why) {
    return std::string("the update archive holds an unsafe entry \"") + name + "\": " + why;
  };
  constexpr const char* kLeaves = "a link that leaves the install folder";
  struct Case {
    const char* name;
    std::vector<ArchiveEntry> entries;
    std::string error;
  };
  // Read as plain text, "a/b/.." is just "a" and looks harmless. But a/b is a link to the top of
  // the tree, so the ".." after it leaves. "../a/b/../.." from lib likewise comes out at the top
  // as text, and above it once a/b is followed. In the loop, x leads to y and y to x/z, which
  // leads to y again without end, so the following of links needs a bound.
  const Case cases[] = {
      {"up through a link to the top",
       with({{K::Dir, "a", "", "", 0755},
             {K::Symlink, "a/b", "", "..", 0777},
             {K::Symlink, "c", "", "a/b/..", 0777}}),
       refused("c", kLeaves)},
      {"the same with the outer link first",
       with({{K::Symlink, "c", "", "a/b/..", 0777},
             {K::Dir, "a", "", "", 0755},
             {K::Symlink, "a/b", "", "..", 0777}}),
       refused("c", kLeaves)},
      {"through a link to a link",
       with({{K::Dir, "a", "", "", 0755},
             {K::Symlink, "a/b", "", "..", 0777},
             {K::Symlink, "a/c", "", "b", 0777},
             {K::Symlink, "d", "", "a/c/..", 0777}}),
       refused("d", kLeaves)},
      {"a link to a link that leaves",
       with({{K::Dir, "a", "", "", 0755},
             {K::Symlink, "a/b", "", "..", 0777},
             {K::Symlink, "lib/up", "", "../a/b/../..", 0777}}),
       refused("lib/up", kLeaves)},
      {"a loop", with({{K::Symlink, "x", "", "y", 0777}, {K::Symlink, "y", "", "x/z", 0777}}),
       refused("x", "a chain of links too long to follow")},
  };
  LinuxUpdater up(options());
  for (const Case& c : cases) {
    serve_release(kv::testing::make_archive(c.entries));
    Run run = download(up);
    ASSERT_TRUE(run.file) << c.name << ": " << run.file.error().message();
    Status s = up.install_now(*run.file);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), c.error) << c.name;
    expect_nothing_changed();
  }
  // Chains that stay inside, as library trees have them, and a link to
  // something the tree does not hold.
  serve_release(kv::testing::make_archive(with({
      {K::Symlink, "lib/libengine.so.2.0", "", "libengine.so", 0777},
      {K::Symlink, "share/lib", "", "../lib", 0777},
      {K::Symlink, "share/engine", "", "lib/libengine.so.2.0", 0777},
      {K::Symlink, "lib/plugins", "", "../plugins", 0777},
  })));
  // share/engine goes through share/lib to lib/libengine.so.2.0, from there to libengine.so and on
  // to the library itself, so reading it proves that the whole chain works in the installed tree.
  Run run = download(up);
  ASSERT_TRUE(run.file) << run.file.error().message();
  Status s = up.install_now(*run.file);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(read(install() / "share" / "engine"), "engine 0.6.0");
  // "../plugins" from lib stays inside the tree, so the link is kept with its text unchanged even
  // though nothing is there. Only leaving the folder is refused, not a missing target.
  EXPECT_EQ(fs::read_symlink(install() / "lib" / "plugins"), "../plugins");
}

// The swapped-in folder has the install folder's mode, and the new tree is
// written out to disk, whole, before the swap; the swap itself after it.
TEST_F(UpdaterTest, TheNewTreeKeepsTheFolderModeAndReachesTheDiskBeforeTheSwap) {
  // Differs from the usual 0755, so a new folder made with a default mode would be noticed.
  fs::permissions(install(), fs::perms(0750));
  serve_release(kv::testing::make_archive(kv::testing::release_tree("0.6.0")));
  {
    // A disk that refuses the writing out: nothing changes.
    LinuxUpdaterOptions o = options();
    // Stands in for the call that flushes the file system. It fails the way a system call does,
    // with -1 and errno, and the text for EIO must appear in the error. The flush comes before the
    // swap, so a failure can still leave the install as it was.
    o.install.sync_filesystem = [](int) {
      errno = EIO;
      return -1;
    };
    LinuxUpdater up(o);
    Run run = download(up);
    ASSERT_TRUE(run.file) << run.file.error().message();
    Status s = up.install_now(*run.file);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "cannot write the update to disk: Input/output error");
    expect_nothing_changed();
  }
  // What could be seen at the moment of one flush. It is recorded inside the hook because the
  // staging folder has been renamed by the time install_now returns.
  struct Synced {
    fs::path folder;
    fs::perms mode;
    std::string running;  // the executable at the install path at that moment
    std::vector<std::pair<std::string, std::string>> tree;
  };
  std::vector<Synced> synced;
  LinuxUpdaterOptions o = options();
  o.install.sync_filesystem = [&](int fd) {
    // The hook only gets a descriptor. The link in /proc/self/fd gives the path the folder has at
    // this moment, which for the first flush is still its staging name.
    const fs::path folder = fs::read_symlink("/proc/self/fd/" + std::to_string(fd));
    synced.push_back({folder, fs::status(folder).permissions() & fs::perms::all,
                      read(install() / "kestrovale"), kv::testing::snapshot(folder)});
    return ::syncfs(fd);
  };
  LinuxUpdater up(o);
  Run run = download(up);
  ASSERT_TRUE(run.file) << run.file.error().message();
  ASSERT_TRUE(up.install_now(*run.file));
  EXPECT_EQ(fs::status(install()).permissions() & fs::perms::all, fs::perms(0750));
  // Exactly two flushes, in this order: the staged tree before the swap, and the parent folder
  // after it, so that the renames reach the disk as well.
  ASSERT_EQ(synced.size(), 2u);
  // Staged next to the install and not in a temporary folder elsewhere, since a rename only works
  // within one file system.
  EXPECT_EQ(synced[0].folder.parent_path(), install_parent());
  EXPECT_EQ(synced[0].folder.filename().string().rfind(".kestrovale.update-", 0), 0u)
      << synced[0].folder;
  EXPECT_EQ(synced[0].mode, fs::perms(0750));
  EXPECT_EQ(synced[0].running, "#!/bin/sh\necho 0.5.1\n");
  // The tree flushed in staging equals the one installed now, so nothing was added or changed
  // between the flush and the swap.
  EXPECT_EQ(synced[0].tree, kv::testing::snapshot(install()));
  EXPECT_EQ(synced[1].folder, install_parent());
  EXPECT_EQ(synced[1].running, "#!/bin/sh\necho 0.6.0\n");
}

// The page's updater commands over the real updater: a check gives a handle,
// the download's events go out under the page's channel, close releases it.
TEST_F(UpdaterTest, ShellServicesCheckInstallAndRelease) {
  kv::Runtime runtime;
  runtime.make_current();
  const std::string archive = kv::testing::make_archive(kv::testing::release_tree("0.6.0"));
  serve_release(archive);
  const kv::app::ApplicationContext context = kv::app::generated_context(kv::assets::AssetTable{});
  kv::platform::services::ShellServices services(context);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, json>> events;
  {
    kv::platform::services::ShellPorts ports;
    // Takes the lock because the events may come from a thread other than the one that reads them
    // here.
    ports.emit = [&](const std::string& name, const json& payload) -> kv::Status {
      std::lock_guard lock(mu);
      events.emplace_back(name, payload);
      return {};
    };
    ports.updater = std::make_shared<LinuxUpdater>(options());
    services.bind(std::move(ports));
  }
  // Turns a command that answers through a callback into a plain call that waits. The lock is
  // taken only after services.call returns, since a callback that ran inside it would otherwise
  // block on the same mutex. The wait tests the reply itself, so an answer that came before the
  // wait is not missed. After 60 seconds the test fails and gets a rejection in place of a reply.
  auto call = [&](const std::string& service, const std::string& command, json args) {
    std::optional<kv::platform::CommandReply> reply;
    services.call(service, command, std::move(args), [&](kv::platform::CommandReply r) {
      std::lock_guard lock(mu);
      reply = std::move(r);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return reply.has_value(); }));
    return reply.value_or(kv::platform::CommandReply::reject("no answer"));
  };

  auto checked = call("updater", "check", json::object());
  ASSERT_TRUE(checked.ok) << checked.value;
  EXPECT_EQ(checked.value["currentVersion"], "0.5.1");
  EXPECT_EQ(checked.value["version"], "0.6.0");
  EXPECT_EQ(checked.value["date"], "2025-03-01T08:00:00Z");
  EXPECT_EQ(checked.value["rawJson"]["version"], "0.6.0");
  const json rid = checked.value["rid"];
  ASSERT_TRUE(rid.is_number_integer());

  // The channel is checked before anything is done with the handle, so this refusal does not use
  // it up: the next call succeeds with the same rid.
  EXPECT_EQ(call("updater", "download_and_install", {{"rid", rid}, {"channel", "bad channel!"}}).value,
            "invalid args for download_and_install: channel");
  auto installed =
      call("updater", "download_and_install", {{"rid", rid}, {"channel", "updater://download/7"}});
  ASSERT_TRUE(installed.ok) << installed.value;
  EXPECT_EQ(read(install() / "kestrovale"), "#!/bin/sh\necho 0.6.0\n");
  {
    // The events have the same order as those of the updater itself, now as JSON. Finished carries
    // no "data" member at all, which the exact comparison at the end holds it to.
    std::lock_guard lock(mu);
    ASSERT_GE(events.size(), 3u);
    for (const auto& [name, payload] : events) EXPECT_EQ(name, "updater://download/7");
    EXPECT_EQ(events.front().second,
              (json{{"event", "Started"}, {"data", {{"contentLength", archive.size()}}}}));
    EXPECT_EQ(events[1].second["event"], "Progress");
    EXPECT_EQ(events.back().second, (json{{"event", "Finished"}}));
  }
  // Installing does not release the handle, so the page still has to close it. A second close is
  // an error, and so is a download with the closed id, each with a message of its own.
  EXPECT_TRUE(call("resources", "close", {{"rid", rid}}).ok);
  auto again = call("resources", "close", {{"rid", rid}});
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.value, "no resource with id " + rid.dump());
  auto gone = call("updater", "download_and_install", {{"rid", rid}, {"channel", "c"}});
  EXPECT_EQ(gone.value, "no pending update with id " + rid.dump());

  // Nothing newer now: null, and no handle.
  https_->on("GET", "/update.json",
             Reply::text(manifest("0.5.1", https_->url("/release.tar.zst"), "c2ln").dump()));
  // The offer is judged against the version in the updater's options, still 0.5.1, and not against
  // the 0.6.0 tree that was just installed. An equal version is not newer, so the command succeeds
  // with null.
  auto none = call("updater", "check", json::object());
  ASSERT_TRUE(none.ok);
  EXPECT_TRUE(none.value.is_null());
}

}  // namespace
