// The thread a loaded speech-library model keeps: its calls run there, under
// the thread's name as the crash log reads it and as the system lists it.
#include "transcribe_core/asr/transcribe_cpp/model_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "runtime/runtime.h"

namespace kv::transcribe_cpp {
namespace {

struct SeenOnTheThread {
  pid_t tid = 0;
  std::string crash_log_name;  // what the crash handler writes after "thread="
  std::string system_name;
};

TEST(ModelThread, CallsRunOnTheModelThreadUnderItsNameAndRethrowWhatTheyThrow) {
  ModelThread t;
  for (int i = 0; i < 2; ++i) {
    const SeenOnTheThread seen = t.call([] {
      SeenOnTheThread s;
      s.tid = ::gettid();
      s.crash_log_name = current_thread_name_cstr();
      char name[16] = "";
      EXPECT_EQ(pthread_getname_np(pthread_self(), name, sizeof name), 0);
      s.system_name = name;
      return s;
    });
    EXPECT_NE(seen.tid, ::gettid()) << i;
    EXPECT_EQ(seen.crash_log_name, ModelThread::kThreadName) << i;
    EXPECT_EQ(seen.system_name, ModelThread::kThreadName) << i;
  }
  EXPECT_THROW(t.call([] { throw std::runtime_error("from the model thread"); }),
               std::runtime_error);
  EXPECT_EQ(t.call([] { return 7; }), 7);  // a call after one that threw
}

}  // namespace
}  // namespace kv::transcribe_cpp
