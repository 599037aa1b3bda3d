#include "tool/system/bl_log.h"

#include <cstdio>
#include <mutex>

namespace VELTA::BL {

namespace {
std::mutex& SinkMutex() {
  static std::mutex mutex;
  return mutex;
}
LogSink& Sink() {
  static LogSink sink;
  return sink;
}
}  // namespace

void SetLogSink(LogSink sink) {
  std::lock_guard lock(SinkMutex());
  Sink() = std::move(sink);
}

void Log(int level, const std::string& text) {
  LogSink sink;
  {
    std::lock_guard lock(SinkMutex());
    sink = Sink();
  }
  if (sink) {
    sink(level, text);
  } else if (level <= 200) {
    std::fprintf(stderr, "bl[%d] %s\n", level, text.c_str());
  }
}

}  // namespace VELTA::BL
