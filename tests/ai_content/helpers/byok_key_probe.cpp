// Runs one call of the provider key store in a process of its own, so that the
// test can give it a session bus (or none) through the environment. Prints the
// outcome: "value <key>", "none", "ok" or the six-digit code of the error.
//   byok_key_probe get ACCOUNT | set ACCOUNT KEY | remove ACCOUNT
#include <cstdio>
#include <string>

#include "ai_content/byok/key_store.h"
#include "platform/credential_store.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string op = argv[1];
  auto store = kv::byok::make_byok_key_store(kv::platform::make_secret_service_store());
  auto fail = [](kv::byok::ByokError e) {
    std::printf("%s", std::string(kv::byok::byok_error_code(e)).c_str());
    return 0;
  };
  if (op == "get") {
    auto r = store->get(argv[2]);
    if (!r) return fail(r.error());
    std::printf(*r ? "value %s" : "none", *r ? (*r)->c_str() : "");
    return 0;
  }
  if (op == "set" && argc == 4) {
    auto r = store->set(argv[2], argv[3]);
    if (!r) return fail(r.error());
    std::printf("ok");
    return 0;
  }
  if (op == "remove") {
    auto r = store->remove(argv[2]);
    if (!r) return fail(r.error());
    std::printf("ok");
    return 0;
  }
  return 2;
}
