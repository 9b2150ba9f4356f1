/* Stand-ins for libonnxruntime.so.1 that the loader must refuse: built with
   FAKE_VERSION and FAKE_API_NULL (GetApi answers NULL, as an old library does
   for a newer API version), or with FAKE_NO_ENTRY (no OrtGetApiBase at all). */
#include <stddef.h>
#include <stdint.h>

#ifndef FAKE_NO_ENTRY
typedef struct FakeApiBase {
  const void* (*GetApi)(uint32_t version);
  const char* (*GetVersionString)(void);
} FakeApiBase;

#ifndef FAKE_API_NULL
static const int fake_api_table[64];
#endif

static const void* fake_get_api(uint32_t version) {
  (void)version;
#ifdef FAKE_API_NULL
  return NULL;
#else
  return fake_api_table;
#endif
}

static const char* fake_version(void) { return FAKE_VERSION; }

static const FakeApiBase fake_base = {fake_get_api, fake_version};

__attribute__((visibility("default"))) const FakeApiBase* OrtGetApiBase(void) {
  return &fake_base;
}
#else
__attribute__((visibility("default"))) int not_onnxruntime(void) { return 0; }
#endif
