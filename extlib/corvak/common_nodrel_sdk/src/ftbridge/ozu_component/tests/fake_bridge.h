// The scripted bridge service of peers/ftbridge on a port of the system's
// choosing, and what it recorded of each request.
#pragma once

#include <cpprest/json.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/etw/tests/child_process.h"

namespace QVFT::testing {

class FakeBridge {
 public:
  // `runner`: words put in front of the command (another account's runner).
  explicit FakeBridge(const std::string& script, std::vector<std::string> runner = {}) {
    static int count = 0;
    script_ = std::filesystem::temp_directory_path() /
              ("ftbridge_script_" + std::to_string(::getpid()) + "_" + std::to_string(++count));
    std::ofstream(script_) << script;
    std::filesystem::permissions(script_, std::filesystem::perms::owner_read |
                                              std::filesystem::perms::others_read |
                                              std::filesystem::perms::group_read);
    std::vector<std::string> args = std::move(runner);
    for (const char* word : {"/usr/bin/env", "python3", FTBRIDGE_PEER}) args.push_back(word);
    args.push_back(script_.string());
    child_ = std::make_unique<platform::etw::testing::ChildProcess>(args);
    const auto line = child_->ReadLine(std::chrono::seconds(30));
    if (line && line->starts_with("port ")) {
      port_ = static_cast<std::uint16_t>(std::stoi(line->substr(5)));
    }
  }
  ~FakeBridge() { std::filesystem::remove(script_); }
  std::uint16_t port() const { return port_; }
  // The next request the bridge received, or null after 30 s.
  web::json::value Next() {
    const auto line = child_->ReadLine(std::chrono::seconds(30));
    return line ? web::json::value::parse(*line) : web::json::value::null();
  }

 private:
  std::filesystem::path script_;
  std::unique_ptr<platform::etw::testing::ChildProcess> child_;
  std::uint16_t port_ = 0;
};

}  // namespace QVFT::testing
