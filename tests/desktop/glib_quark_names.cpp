// GLib keeps its quark names in an array of 2,048 slots, allocated when GLib
// loads. When the table grows past it (GTK's file chooser registers enough
// names), GLib copies the array into a larger one and drops the old one on
// purpose, so that readers never need a lock. LeakSanitizer then reports those
// 16,384 bytes as a leak. The allocation is made at GLib's load, under frames
// that carry no frame pointer, so a suppression has no function of GLib's or
// GTK's to name (fast unwinding stops at g_malloc). Instead, in sanitizer
// builds, the test binary finds that first array before anything grows the
// table and tells LeakSanitizer to ignore it.
#if defined(__SANITIZE_ADDRESS__)

#include <glib.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sanitizer/lsan_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" {
// The sanitizer allocator's own queries (in every ASan runtime; GCC ships no header for them).
int __sanitizer_get_ownership(const volatile void* p);
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}

namespace {

constexpr std::size_t kFirstBlockSlots = 2048;

struct Search {
  const char* const* found = nullptr;
};

bool is_first_quark_array(std::uintptr_t word) {
  if (word == 0 || word % alignof(char*) != 0) return false;
  const auto* p = reinterpret_cast<const void*>(word);
  if (!__sanitizer_get_ownership(p)) return false;
  if (__sanitizer_get_allocated_size(p) != kFirstBlockSlots * sizeof(char*)) return false;
  const auto* names = static_cast<const char* const*>(p);
  // Slot 0 stands for the quark 0 (no name); slots 1 and 2 hold GLib's first names.
  return names[0] == nullptr && names[1] != nullptr && names[1] == g_quark_to_string(1) &&
         names[2] == g_quark_to_string(2);
}

int search_glib(struct dl_phdr_info* info, std::size_t, void* data) {
  auto* search = static_cast<Search*>(data);
  if (!info->dlpi_name || !std::strstr(info->dlpi_name, "libglib-2.0.so")) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_W)) continue;
    // GLib's writable data, which holds its static pointer to the array.
    auto begin = info->dlpi_addr + ph.p_vaddr;
    begin += (alignof(std::uintptr_t) - begin % alignof(std::uintptr_t)) % alignof(std::uintptr_t);
    const auto end = info->dlpi_addr + ph.p_vaddr + ph.p_memsz;
    for (auto at = begin; at + sizeof(std::uintptr_t) <= end; at += sizeof(std::uintptr_t)) {
      const std::uintptr_t word = *reinterpret_cast<const std::uintptr_t*>(at);
      if (is_first_quark_array(word)) {
        search->found = reinterpret_cast<const char* const*>(word);
        return 1;
      }
    }
  }
  return 1;
}

const char* const* mark_first_quark_array() {
  // At least GLib's own start-up names exist by now; the table is far from full.
  if (g_quark_to_string(2) == nullptr) return nullptr;
  Search search;
  dl_iterate_phdr(&search_glib, &search);
  if (search.found) __lsan_ignore_object(search.found);
  return search.found;
}

// Before main: GTK has not started, so the table is still in its first array.
const char* const* const g_marked_array = mark_first_quark_array();

TEST(GLibQuarkNames, TheArrayGLibDropsAsItsTableGrowsIsNoLeak) {
  ASSERT_NE(g_marked_array, nullptr) << "GLib's first quark array was not found";
  // Grow the table past its first array, as GTK's file chooser does.
  const guint before = g_quark_from_string("kv-quark-probe");
  for (std::size_t i = 0; i <= kFirstBlockSlots; ++i)
    g_quark_from_string(("kv-quark-" + std::to_string(i)).c_str());
  ASSERT_GT(g_quark_from_string("kv-quark-probe-after"), kFirstBlockSlots);
  EXPECT_GT(before, 0u);
  // The old array is now unreachable; LeakSanitizer must not count it.
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
}

}  // namespace

#endif
