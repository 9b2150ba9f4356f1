// Until the desktop shell lands, the program starts the core headless.
#include <cstdio>
#include <string_view>

#include "log.h"
#include "runtime/runtime.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--probe-gpu-backends") return 0;
  std::puts("Kestrovale 0.5.1: the desktop shell is not built yet; the core started headless.");
  kv::Runtime runtime;
  runtime.shutdown();
  return 0;
}
