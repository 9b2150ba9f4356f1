// Runs one credential store call in a process of its own, so that the test can
// give it a session bus (or none) through the environment. Prints the outcome:
//   credential_probe get|remove SERVICE ACCOUNT | set SERVICE ACCOUNT SECRET
//   "value <secret>" | "none" | "ok" | "unavailable <message>" | "failed <message>"
#include <cstdio>
#include <string>

#include "platform/credential_store.h"

namespace {
int report(const kv::platform::CredentialError& e) {
  const char* kind = e.kind == kv::platform::CredentialError::Kind::Unavailable ? "unavailable"
                     : e.kind == kv::platform::CredentialError::Kind::NotText   ? "not_text"
                                                                                : "failed";
  std::printf("%s %s", kind, e.message.c_str());
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string op = argv[1];
  auto store = kv::platform::make_secret_service_store();
  if (op == "get") {
    auto r = store->get(argv[2], argv[3]);
    if (!r) return report(r.error());
    if (!*r)
      std::printf("none");
    else
      std::printf("value %s", (*r)->c_str());
    return 0;
  }
  if (op == "set" && argc == 5) {
    auto r = store->set(argv[2], argv[3], argv[4]);
    if (!r) return report(r.error());
    std::printf("ok");
    return 0;
  }
  if (op == "remove") {
    auto r = store->remove(argv[2], argv[3]);
    if (!r) return report(r.error());
    std::printf("ok");
    return 0;
  }
  return 2;
}
