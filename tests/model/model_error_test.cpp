/*
 * Fixes the outward form of the model errors: code, message, debug text, log line and the JSON
 * given to the frontend. The first test builds the errors directly and compares their texts, the
 * second maps operating system error numbers to codes, and the third covers the constructors that
 * also write a log line. The codes and messages appear here as literals, so a change to either has
 * to be made in both places.
 */
#include "model/model_error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/log.h"
#include "settings/settings_error.h"

namespace kv::model {
namespace {

// Code and message go to the frontend; debug is the longer form, which also shows the detail.
struct ErrorCase {
  CodedError error;
  const char* code;
  const char* message;
  const char* debug;
};

TEST(ModelError, EveryVariantHasItsCodeMessageAndDebugForm) {
  // Quotes inside a detail are escaped in the debug form: bad "bytes" appears as "bad \"bytes\"".
  // The settings error keeps its own code 412002 and message, and only its debug form shows the
  // wrapping.
  const ErrorCase cases[] = {
      {unknown_model("x"), "411001", "未知模型", "UnknownModel { model_id: \"x\" }"},
      {default_not_ready(), "411002", "默认模型未准备好，请下载或修复模型", "DefaultNotReady"},
      {must_download_before_default(), "411003", "请先下载并校验该模型后再设为默认模型",
       "MustDownloadBeforeDefault"},
      {model_unavailable(), "411006", "该模型暂不可用", "ModelUnavailable"},
      {delete_current_default_forbidden(), "411004", "无法删除当前所选模型，请先切换默认模型",
       "DeleteCurrentDefaultForbidden"},
      {download_failed("bad \"bytes\""), "411005", "模型下载失败",
       "DownloadFailed { detail: \"bad \\\"bytes\\\"\" }"},
      {network_unavailable("timeout"), "411008", "无法连接模型服务器，请检查网络或代理后重试",
       "NetworkUnavailable { detail: \"timeout\" }"},
      {directory_access_denied(), "411009", "无法写入模型目录，请检查目录权限或更换位置",
       "DirectoryAccessDenied"},
      {disk_full(), "411007", "磁盘空间不足，请清理后重试", "DiskFull"},
      {settings_error(settings_errors::write_failed("替换应用设置失败: x")), "412002",
       "设置写入失败", "Settings(WriteFailed { detail: \"替换应用设置失败: x\" })"},
      {operation_failed("join"), "411900", "模型操作失败", "OperationFailed { detail: \"join\" }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(model_error_code(c.error), c.code) << c.debug;
    EXPECT_EQ(model_error_message(c.error), c.message) << c.debug;
    EXPECT_EQ(c.error.debug(), c.debug);
    // The frontend sees the code and the message only.
    EXPECT_EQ(serialize_coded_error_text(c.error),
              std::string("{\"code\":\"") + c.code + "\",\"message\":\"" + c.message + "\"}");
  }
  // Two errors that differ only in their detail must give the same text, so the detail does not
  // reach the frontend.
  EXPECT_EQ(serialize_coded_error_text(operation_failed("a")),
            serialize_coded_error_text(operation_failed("b")));
  // The detail is returned as it was given, without the quotes and braces of the debug form.
  EXPECT_EQ(error_detail(download_failed("short body")), "short body");
}

TEST(ModelError, IoErrorsMapByKindAndLogOnce) {
  struct Case {
    int err;
    const char* code;
    const char* log_start;
  };
  // Two numbers share each of the first two codes: a full disk and an exhausted quota, then the
  // two kinds of denied permission. ENOENT and EIO stand for errors without a code of their own,
  // which become the general 411900.
  const Case cases[] = {
      {ENOSPC, "411007", "[model][service] disk_full detail=write x: "},
      {EDQUOT, "411007", "[model][service] disk_full detail=write x: "},
      {EACCES, "411009", "[model][service] access_denied detail=write x: "},
      {EPERM, "411009", "[model][service] access_denied detail=write x: "},
      {ENOENT, "411900", "[model][service] failed error=write x: "},
      {EIO, "411900", "[model][service] failed error=write x: "},
  };
  for (const auto& c : cases) {
    // Opened inside the loop, so the count of one applies to each error number separately.
    log::ScopedCapture capture;
    CodedError e = model_error_from_io(c.err, "write x");
    EXPECT_EQ(e.code(), c.code) << c.err;
    auto records = capture->records();
    ASSERT_EQ(records.size(), 1u) << c.err;
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].target, "kestrovale_lib::model::error");
    // rfind with position 0 finds the text only at the very start, so this is a prefix test. The
    // wording between this start and the number at the end is not compared.
    EXPECT_EQ(records[0].message.rfind(c.log_start, 0), 0u) << records[0].message;
    // The number itself must be in the line. ENOSPC, which is 28 on Linux, gives "(os error 28)".
    EXPECT_NE(records[0].message.find("(os error " + std::to_string(c.err) + ")"),
              std::string::npos);
  }
}

TEST(ModelError, LoggingConstructorsWriteTheirLine) {
  log::ScopedCapture capture;
  // The order of these three calls is the order of the records checked below.
  EXPECT_EQ(model_operation_failed("a").code(), "411900");
  EXPECT_EQ(model_download_failed("b").code(), "411005");
  EXPECT_EQ(model_network_unavailable("c").code(), "411008");
  auto r = capture->records();
  // Stops the test before r[0] to r[2] are read if a constructor wrote no line or more than one.
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].message, "[model][service] failed error=a");
  EXPECT_EQ(r[1].message, "[model][download] failed error=b");
  EXPECT_EQ(r[2].message, "[model][download] network_unavailable error=c");
  for (const auto& rec : r) {
    EXPECT_EQ(rec.level, log::Level::Warn);
  }
}

}  // namespace
}  // namespace kv::model
