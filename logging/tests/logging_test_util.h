// Shared test support: a per-test host root, a fixed clock and helpers to read
// what the sinks wrote.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "logging/configurator.h"
#include "logging/log_event.h"
#include "platform/base/debug_output.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/time.h"

namespace logging::testing {

// 2022-02-18 09:30:05.007 UTC.
inline constexpr std::int64_t kExampleSeconds = 1645176605;

// The ids are 756 and 6700 in decimal, the form in which the pipe tests compare them. The offset
// of -180 minutes west means GMT+3. Expected lines and golden files depend on these values.
inline log_event example_event(std::string_view subsystem, std::string_view text, int level) {
  log_event e;
  e.subsystem = subsystem;
  e.text = text;
  e.level = level;
  e.timestamp = log_time_buffer{kExampleSeconds, 7, -180, 0};
  e.clock = 1234;
  e.thread_id = 0x2f4;
  e.process_id = 0x1a2c;
  return e;
}

// Binary mode keeps "\r\n" as written, which split_lines() relies on. A file that cannot be opened
// yields an empty string.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Without the environment variable the path is relative to the working directory of the test run.
inline std::string golden(const std::string& name) {
  const char* dir = std::getenv("VELTA_TEST_DATA");
  return read_file(std::filesystem::path(dir ? dir : "tests/data") / name);
}

// A separator at the end adds no empty line, but empty lines in between are kept: "a\r\n\r\n"
// gives "a" and "". Text after the last separator counts as a line. The separator must not be
// empty, or the search would never advance.
inline std::vector<std::string> split_lines(const std::string& text,
                                            const std::string& sep = "\r\n") {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const auto p = text.find(sep, start);
    if (p == std::string::npos) {
      if (start < text.size()) lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, p - start));
    start = p + sep.size();
  }
}

// Every test starts and ends with logging off and an empty debugger output.
class LoggingTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    configurator::default_configurator().configure(std::wstring(L"logging=off"));
    // Cleared after logging is switched off, so that anything written by that step is discarded
    // too.
    platform::ClearDebugOutput();
  }
  void TearDown() override {
    configurator::default_configurator().configure(std::wstring(L"logging=off"));
    platform::ClearDebugOutput();
    // The host root goes last, after the configuration has been reset.
    HostRootTest::TearDown();
  }
  // Debugger output texts that are records (not headers or footers).
  static std::vector<std::string> debug_records() {
    std::vector<std::string> out;
    for (auto& s : platform::CapturedDebugOutput()) {
      // The first pattern matches the text layout and the second the XML layout.
      if (s.find("[logger]") == std::string::npos &&
          s.find("subsys='logger'") == std::string::npos) {
        out.push_back(s);
      }
    }
    return out;
  }
};

}  // namespace logging::testing
