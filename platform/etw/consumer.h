// The consumer side of one process: trace handles, their sockets run/etw/c<pid>.<handle>,
// a receive thread per running ProcessTrace that drains the socket into a
// bounded ring, and the callbacks on the thread that called ProcessTrace.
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

}  // namespace platform::etw
