// A host root with a registry other processes write (regtool), the
// "autoruns" channel captured at level 500, and a processor object whose
// item callback keeps a copy of every record.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "logging/testing/capture_sink.h"
#include "platform/base/environment.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/fs/path.h"
#include "tool/system_audit/autoruns/reg_key_processor.h"

namespace autoruns_testing {

namespace autoruns = system_audit::autoruns;
using autoruns::detail::reg_key_processor;

class AutorunsTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    log_ = autoruns::detail::logger();
    previous_level_ = log_.level();
    was_enabled_ = logging::log_manager::enabled();
    logging::log_manager::enable();
    log_.set_level(500);
    sink_ = std::make_shared<logging::testing::CaptureSink>();
    log_.add_sink(sink_);
  }
  void TearDown() override {
    log_.remove_sink("capture");
    log_.set_level(previous_level_);
    if (!was_enabled_) logging::log_manager::disable();
    platform::SetEnvironmentVariable(L"Path", std::nullopt);
    platform::SetEnvironmentVariable(L"SystemRoot", std::nullopt);
    HostRootTest::TearDown();
  }

  // regtool, another process, writes what the processors read.
  static void Regtool(const std::string& arguments) {
    const std::string command = std::string(REGTOOL_PATH) + " " + arguments + " >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  // Makes a file at a Windows path ("C:\\...") under the host root.
  static void MakeFile(const std::wstring& path, const std::string& bytes = "MZ") {
    const auto host = platform::fs::ToHostPath(path);
    std::filesystem::create_directories(host.parent_path());
    std::ofstream(host, std::ios::binary | std::ios::trunc) << bytes;
  }

  // A processor whose callback keeps every record and answers `answer` on
  // the given call (counted from 1; 0: always true).
  std::unique_ptr<reg_key_processor> Processor(std::uint32_t flags = 0, int false_on_call = 0,
                                               autoruns::continue_predicate keep_going = {}) {
    system_audit::area_scanner::options opts;
    opts.flags = flags;
    return std::make_unique<reg_key_processor>(
        opts,
        [this, false_on_call](void* context, const autoruns::entry& record) {
          EXPECT_EQ(context, this);
          std::lock_guard lock(records_lock_);
          records_.push_back(record);
          return false_on_call == 0 || static_cast<int>(records_.size()) != false_on_call;
        },
        this, std::move(keep_going));
  }

  // A shortcut fixture of the shell-link tests, as bytes.
  static std::string LinkFixture(const char* name) {
    std::ifstream in(std::string(SHELL_LINK_DATA) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::vector<autoruns::entry> records() {
    std::lock_guard lock(records_lock_);
    return records_;
  }
  // Each record as "key|name|file,file".
  std::vector<std::wstring> Summary() {
    std::vector<std::wstring> out;
    for (const auto& r : records()) {
      std::wstring line = r.key + L"|" + r.name + L"|";
      for (std::size_t i = 0; i < r.files.size(); ++i) line += (i ? L"," : L"") + r.files[i].path;
      out.push_back(line);
    }
    return out;
  }
  // The lines captured since the last Mark() holding `part`.
  std::vector<std::string> Lines(const std::string& part = "") const {
    std::vector<std::string> out;
    const auto lines = sink_->lines();
    for (std::size_t i = mark_; i < lines.size(); ++i)
      if (lines[i].find(part) != std::string::npos) out.push_back(lines[i]);
    return out;
  }
  void Mark() { mark_ = sink_->lines().size(); }

  logging::logger log_;
  int previous_level_ = 0;
  bool was_enabled_ = false;
  std::shared_ptr<logging::testing::CaptureSink> sink_;
  std::size_t mark_ = 0;
  std::mutex records_lock_;
  std::vector<autoruns::entry> records_;
};

}  // namespace autoruns_testing
