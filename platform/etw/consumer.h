// The consumer side of one process: trace handles, their sockets run/etw/c<pid>.<handle>,
// and the thread that called ProcessTrace, which receives the batches many at
// a time and runs the callbacks over each batch as it came.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace platform::etw {

// Drain support: whether the consumer socket `name` of this process has
// delivered every batch that writer pid sent before its mark `token`.
bool WaitForMark(const std::string& name, std::uint32_t pid, std::uint64_t token,
                 std::chrono::steady_clock::time_point deadline);
// Waits until `count` consumers of this process run on the session
// incarnation and its providers have acknowledged them.
bool WaitForLocalConsumer(std::uint64_t incarnation, std::size_t count,
                          std::chrono::steady_clock::time_point deadline);
// Whether the socket name belongs to a consumer running in this process.
bool IsLocalConsumer(const std::string& name);
// Waits until the real-time trace `handle` of this process has joined its
// session and the session's providers know of it, so that an event written
// from then on reaches it. False when the trace is unknown, ended first, or
// the deadline passed. Not a call of the Windows interface: there a consumer
// is attached once ProcessTrace runs; here the providers learn of it by a
// message, and a caller that asks a provider for something right after the
// start waits for that.
bool WaitForTraceJoined(std::uint64_t handle, std::chrono::steady_clock::time_point deadline);

}  // namespace platform::etw
