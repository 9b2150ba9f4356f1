// What the C library keeps of memory the program has freed (glibc's malloc).
//
//   int main() { kv::limit_malloc_arenas(); ... }      // before any thread starts
//   kv::return_free_memory();                          // after a large piece of work
#pragma once

namespace kv {

// Lets every thread share a few malloc arenas instead of one per thread (up
// to eight per core): a thread that ran a model or decoded a file no longer
// keeps its own arena of freed memory. Threads keep their own small caches, so
// allocation stays quick. Call it first thing in main.
void limit_malloc_arenas();

// Hands the free pages of every arena back to the system. Blocking (it walks
// every arena, a few milliseconds): call it on the blocking pool when a
// transcription and its models are done with.
void return_free_memory();

}  // namespace kv
