/*
 * Tunes glibc malloc: caps its arena count and trims freed memory on request.
 */
#include "runtime/free_memory.h"

#include <malloc.h>

namespace kv {

namespace {
constexpr int kMallocArenas = 2;
}  // namespace

void limit_malloc_arenas() { mallopt(M_ARENA_MAX, kMallocArenas); }

void return_free_memory() { malloc_trim(0); }

}  // namespace kv
