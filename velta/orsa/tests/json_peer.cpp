#include "velta/orsa/tests/json_peer.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "platform/base/testing/command_output.h"

namespace VELTA::Messages::OrsaServer::testing {
namespace {

std::string DataFolder() {
  const char* data = std::getenv("VELTA_TEST_DATA");
  return data ? data : "velta/orsa/tests/data";
}

class TempFile {
 public:
  explicit TempFile(const std::string& text) {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            ("orsa-json-" + std::to_string(random()) + "-" + std::to_string(random()) + ".json");
    std::ofstream(path_, std::ios::binary) << text;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

std::string Run(const std::string& arguments) {
  const std::string command =
      "python3 '" + DataFolder() + "/../check_json.py' " + arguments + " 2>&1; echo \"exit=$?\"";
  const auto output = platform::testing::CommandOutput(command.c_str());
  if (!output) return "python3 could not run";
  const auto at = output->rfind("exit=");
  if (at != std::string::npos && output->compare(at, 7, "exit=0\n") == 0) return std::string();
  const std::string message = output->substr(0, at);
  return message.empty() ? "the check failed" : message;
}

}  // namespace

std::string PythonRefusal(const std::string& document) {
  TempFile actual(document);
  return Run("accept '" + actual.path() + "'");
}

std::string PythonDifference(const std::string& document, const std::string& expected) {
  TempFile actual(document), wanted(expected);
  return Run("same '" + actual.path() + "' '" + wanted.path() + "'");
}

std::string GoldenDifference(const std::string& document, const std::string& golden_name) {
  TempFile actual(document);
  return Run("events '" + actual.path() + "' '" + DataFolder() + "/" + golden_name + "'");
}

}  // namespace VELTA::Messages::OrsaServer::testing
