#include "platform/base/debug_output.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/base/text.h"

namespace platform {

namespace {

// Both live until the process ends: a library's process-detach code writes
// here after the static objects of the program are gone.
std::mutex& Mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

// Never destroyed: a module's unload routine may write while the process's
// statics are being torn down at exit.
std::deque<std::string>& Buffer() {
  static auto* buffer = new std::deque<std::string>;
  return *buffer;
}

bool EchoToStderr() {
  static const bool echo = [] {
    const char* value = std::getenv("VELTA_DEBUG_OUTPUT");
    return value && std::strcmp(value, "stderr") == 0;
  }();
  return echo;
}

}  // namespace

void OutputDebugStringA(std::string_view text) {
  std::lock_guard lock(Mutex());
  auto& buffer = Buffer();
  if (buffer.size() >= kDebugOutputCapacity) buffer.pop_front();
  buffer.emplace_back(text);
  if (EchoToStderr()) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
}

void OutputDebugStringW(std::wstring_view text) {
  OutputDebugStringA(WideToUtf8(text));
}

std::vector<std::string> CapturedDebugOutput() {
  std::lock_guard lock(Mutex());
  return {Buffer().begin(), Buffer().end()};
}

void ClearDebugOutput() {
  std::lock_guard lock(Mutex());
  Buffer().clear();
}

}  // namespace platform
