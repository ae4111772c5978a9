// Memory trimming: hands heap memory that sits free back to the system.
//
// glibc's allocator keeps what a burst of connections freed: pages in the
// middle of an arena, and every arena but the main one, are returned only by
// malloc_trim. A client that carried 2,000 connections for a while would
// otherwise hold their buffers' worth of memory for the rest of its life.
// Elsewhere (Windows, sanitizer builds) this does nothing.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>

namespace memtrim {

// Resident memory that no live allocation accounts for: the pages of freed
// heap the allocator still holds, plus the code, libraries and stacks,
// which stay about the same (0 where it cannot tell).
size_t Slack();

// Heap bytes held by live allocations (0 where it cannot tell).
size_t InUse();

// Returns free heap memory to the system now.
void TrimNow();

// Opens `n` sockets on `ctx` at once and closes them again, so that the
// reactor's per-socket records for that many sockets are allocated now, side
// by side. The reactor keeps those records for reuse and never frees them:
// grown during a load instead, each one lands between that load's buffers and
// keeps its page resident after the buffers are freed (about 15 MB after
// 2,000 connections through the VPN). Stops early when sockets run out.
// Returns how many were opened.
size_t ReserveSocketRecords(boost::asio::io_context& ctx, size_t n);

// Starts, once per process, a task on the shared pool that checks every
// `period` and trims when the slack has grown by more than `threshold`
// since the last trim (or the start). It first reserves socket records on
// the shared pool's context for up to 8,192 sockets (a quarter of the
// open-file limit at most; about 1.5 MB). Later calls do nothing.
void Start(std::chrono::seconds period = std::chrono::seconds(30), size_t threshold = size_t{8} << 20);

}  // namespace memtrim
