// A proxy auto-configuration script run in a JavaScript engine: the script's
// FindProxyForURL(url, host) with the standard helper functions
// (isPlainHostName, dnsDomainIs, localHostOrDomainIs, isResolvable, isInNet,
// dnsResolve, myIpAddress, dnsDomainLevels, shExpMatch, weekdayRange,
// dateRange, timeRange). The engine's heap is bounded; its time is not (the
// engine cannot be interrupted), which is why scripts run in a program of
// their own (velta-pac) that the caller ends when it takes too long.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::net::pac {

struct Limits {
  std::size_t max_heap_bytes = 64u << 20;
  // The script's text; a longer one is refused unread.
  std::size_t max_script_bytes = 1u << 20;
  // FindProxyForURL's answer.
  std::size_t max_answer_bytes = 64u << 10;
};

struct Result {
  enum class Status {
    kAnswer,       // `answer` holds the function's string
    kBadScript,    // the script does not compile or throws while it loads
    kNoFunction,   // it defines no function FindProxyForURL
    kFailed,       // FindProxyForURL threw or gave no string
    kOutOfMemory,  // the heap bound was reached
    kTooLong,      // the script or the answer is past its bound
  };
  Status status = Status::kFailed;
  std::string answer;
  std::string error;  // the engine's message when there is one
};

Result Evaluate(std::string_view script, std::string_view url, std::string_view host,
                const Limits& limits = {});

// The status as a short English text (for logs and the program's messages).
const char* StatusText(Result::Status status);

}  // namespace platform::net::pac
