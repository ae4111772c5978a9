// Memory trimming: hands heap memory that sits free back to the system.
//
// glibc's allocator keeps what a burst of connections freed: pages in the
// middle of an arena, and every arena but the main one, are returned only by
// malloc_trim. A client that carried 2,000 connections for a while would
// otherwise hold their buffers' worth of memory for the rest of its life.
// Elsewhere (Windows, sanitizer builds) this does nothing.
#pragma once

#include <chrono>
#include <cstddef>

namespace memtrim {

// Resident memory that no live allocation accounts for: the pages of freed
// heap the allocator still holds, plus the code, libraries and stacks,
// which stay about the same (0 where it cannot tell).
size_t Slack();

// Returns free heap memory to the system now.
void TrimNow();

// Starts, once per process, a task on the shared pool that checks every
// `period` and trims when the slack has grown by more than `threshold`
// since the last trim (or the start). Later calls do nothing.
void Start(std::chrono::seconds period = std::chrono::seconds(30), size_t threshold = size_t{8} << 20);

}  // namespace memtrim
