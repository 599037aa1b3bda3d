// The tool libraries' log sink: once a program has installed it, their lines
// reach the "bl" channel at their own levels and none of them goes to
// standard error.
#include "velta/detail/settings_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "logging/testing/capture_sink.h"
#include "tool/system/bl_log.h"

namespace VELTA::BL::detail {
namespace {

// Standard error goes to a file for the scope's life.
class ToolSinkStderrFile {
 public:
  explicit ToolSinkStderrFile(std::filesystem::path path) : path_(std::move(path)) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~ToolSinkStderrFile() { Restore(); }
  std::string Text() {
    Restore();
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::filesystem::path path_;
  int saved_ = -1;
};

TEST(ToolLogSinkTest, ToolLinesReachTheChannelAtTheirLevelsAndNeverStderr) {
  SettingsLogger();
  logging::testing::ScopedCapture capture("bl");
  const auto path = std::filesystem::temp_directory_path() /
                    ("tool_log_sink_" + std::to_string(::getpid()) + ".txt");
  ToolSinkStderrFile redirected(path);
  // Without the sink an error line falls back to standard error.
  Log(200, "before the sink");
  InstallToolLogSink();
  for (int level : {100, 200, 300, 400, 500}) Log(level, "tool line " + std::to_string(level));
  SetLogSink(nullptr);
  const std::string text = redirected.Text();
  std::filesystem::remove(path);
  EXPECT_EQ(text, "bl[200] before the sink\n");
  EXPECT_EQ(capture->lines(),
            (std::vector<std::string>{"100 tool line 100", "200 tool line 200", "300 tool line 300",
                                      "400 tool line 400", "500 tool line 500"}));
}

}  // namespace
}  // namespace VELTA::BL::detail
