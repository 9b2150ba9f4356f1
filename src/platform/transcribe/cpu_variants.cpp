// The CPU back-end that ggml's registry gets: one of the prefixed variants
// (ggml.cmake), behind a device of our own whose only difference is
// that back-ends it makes while a CpuAbortScope is active carry its callback.
#include "platform/transcribe/cpu_variants.h"

#include <ggml-backend-impl.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>

#include <cstdlib>
#include <cstring>

extern "C" {
// The same entry point of four builds of ggml's CPU back-end, each under its own prefix so that
// they can be linked together.
ggml_backend_reg_t kv_cpu_x64_ggml_backend_cpu_reg(void);
ggml_backend_reg_t kv_cpu_haswell_ggml_backend_cpu_reg(void);
ggml_backend_reg_t kv_cpu_skylakex_ggml_backend_cpu_reg(void);
ggml_backend_reg_t kv_cpu_cascadelake_ggml_backend_cpu_reg(void);
}

namespace transcribe_impl {
namespace {

// Each wider check starts from the narrower one, so has_cascadelake also implies the haswell and
// skylakex sets. A variant run with one feature missing could hit an illegal instruction.
bool has_haswell() {
  return __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("avx") &&
         __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
         __builtin_cpu_supports("f16c") && __builtin_cpu_supports("bmi2");
}

bool has_skylakex() {
  return has_haswell() && __builtin_cpu_supports("avx512f") &&
         __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw");
}

bool has_cascadelake() { return has_skylakex() && __builtin_cpu_supports("avx512vnni"); }

bool always() { return true; }

struct Variant {
  const char* tag;
  const char* features;
  ggml_backend_reg_t (*reg)();
  bool (*supported)();
};

// Best first; the last one runs everywhere.
constexpr Variant kVariants[] = {
    {"cascadelake", "AVX512 VNNI AVX2 FMA F16C", &kv_cpu_cascadelake_ggml_backend_cpu_reg,
     &has_cascadelake},
    {"skylakex", "AVX512 AVX2 FMA F16C", &kv_cpu_skylakex_ggml_backend_cpu_reg, &has_skylakex},
    {"haswell", "AVX2 FMA F16C", &kv_cpu_haswell_ggml_backend_cpu_reg, &has_haswell},
    {"x64", "SSE2", &kv_cpu_x64_ggml_backend_cpu_reg, &always},
};

const Variant& choose() {
  // Fills the feature data that __builtin_cpu_supports reads, in case the first call comes before
  // static constructors have run.
  __builtin_cpu_init();
#ifdef TRANSCRIBE_TEST_HOOKS
  // Test build only: a lower variant than the CPU allows, to run each of them here.
  if (const char* wanted = std::getenv("KV_TRANSCRIBE_CPU_VARIANT")) {
    for (const Variant& v : kVariants) {
      // An unknown tag, or one the CPU cannot run, falls through to the normal choice.
      if (std::strcmp(v.tag, wanted) == 0 && v.supported()) return v;
    }
  }
#endif
  for (const Variant& v : kVariants) {
    if (v.supported()) return v;
  }
  return kVariants[sizeof(kVariants) / sizeof(kVariants[0]) - 1];
}

// Per thread, so a scope on one thread does not touch back-ends made on another.
thread_local ggml_abort_callback t_abort_callback = nullptr;
thread_local void* t_abort_data = nullptr;

// ggml gets the addresses of `reg` and `dev`, so the one Proxy lives on the heap and is never
// moved or freed.
struct Proxy {
  const Variant* variant = nullptr;
  ggml_backend_reg_t real_reg = nullptr;
  ggml_backend_dev_t real_dev = nullptr;
  ggml_backend_set_abort_callback_t set_abort = nullptr;
  ggml_backend_reg reg{};
  ggml_backend_device dev{};
};

Proxy& proxy();

ggml_backend_dev_t proxy_get_device(ggml_backend_reg_t, size_t index) {
  return index == 0 ? &proxy().dev : nullptr;
}

ggml_backend_t proxy_init_backend(ggml_backend_dev_t, const char* params) {
  Proxy& p = proxy();
  // The variant's own function gets the variant's own device, not the proxy's copy.
  ggml_backend_t backend = p.real_dev->iface.init_backend(p.real_dev, params);
  // The callback is handed over once, at creation: a scope opened later does not reach this
  // back-end.
  if (backend && p.set_abort && t_abort_callback) p.set_abort(backend, t_abort_callback, t_abort_data);
  return backend;
}

Proxy& proxy() {
  static Proxy* p = [] {
    auto* made = new Proxy();
    made->variant = &choose();
    made->real_reg = made->variant->reg();
    made->real_dev = made->real_reg->iface.get_device(made->real_reg, 0);
    // Null when the variant does not offer the function; back-ends are then made without a
    // callback.
    made->set_abort = reinterpret_cast<ggml_backend_set_abort_callback_t>(
        made->real_reg->iface.get_proc_address(made->real_reg, "ggml_backend_set_abort_callback"));
    // Copies first, then overrides: everything not replaced below still goes straight to the
    // variant's functions.
    made->reg = *made->real_reg;
    made->reg.iface.get_device = &proxy_get_device;
    made->dev = *made->real_dev;
    // Leads from the device back to the proxy registry instead of the variant's.
    made->dev.reg = &made->reg;
    made->dev.iface.init_backend = &proxy_init_backend;
    return made;
  }();
  return *p;
}

}  // namespace

const char* cpu_variant() { return proxy().variant->tag; }
const char* cpu_variant_features() { return proxy().variant->features; }

// Saves the outer pair so that scopes nest; they must end in reverse order, on the thread that
// opened them.
CpuAbortScope::CpuAbortScope(ggml_abort_callback callback, void* data)
    : previous_callback_(t_abort_callback), previous_data_(t_abort_data) {
  t_abort_callback = callback;
  t_abort_data = data;
}

CpuAbortScope::~CpuAbortScope() {
  t_abort_callback = previous_callback_;
  t_abort_data = previous_data_;
}

}  // namespace transcribe_impl

// ggml's registry registers the CPU back-end through this name.
extern "C" ggml_backend_reg_t ggml_backend_cpu_reg(void) { return &transcribe_impl::proxy().reg; }
