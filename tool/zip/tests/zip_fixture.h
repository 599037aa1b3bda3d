// Test support of the ZIP tests: host files read and written whole, folder
// listings and a fixture with its own host root and a time zone of its
// choice.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/base/testing/host_root_test.h"
#include "platform/base/time.h"
#include "tool/zip/minizipper.h"

namespace zip::testing {

std::string ReadAll(const std::filesystem::path& p);
void WriteAll(const std::filesystem::path& p, const std::string& data);
// The files of a folder with their bytes.
std::map<std::string, std::string> FolderContents(const std::filesystem::path& folder);
// Every path below a folder, '/'-separated and relative to it.
std::set<std::string> TreeBelow(const std::filesystem::path& root);
// Sets a host file's last-write time to a UTC moment.
void SetWriteTime(const std::filesystem::path& p, const SYSTEMTIME& utc);

// The text of the exception `action` raised, or kNothing.
std::string RaisedText(const std::function<void()>& action);
inline constexpr char kNothing[] = "nothing raised";
// The create failure of a refused name (a folder entry's name is empty):
// ERROR_INVALID_NAME where the target is created.
inline constexpr char kInvalidNameText[] =
    "winapi error occured at source tool/zip/minizipper(286): error code 123, unable to create "
    "decompressed file";

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

class ZipFixture : public platform::testing::HostRootTest {
 protected:
  void SetUp() override;
  // Writes the archive bytes to C:\in\a.zip and extracts them to C:\out\x.
  void Extract(const std::string& bytes, const extraction_limits& limits = {});
  // Extracts C:\in\a.zip to C:\out\x.
  void ExtractInput(const extraction_limits& limits = {});
  std::filesystem::path input() const { return drive_c() / "in" / "a.zip"; }
  std::filesystem::path out() const { return drive_c() / "out" / "x"; }
};

}  // namespace zip::testing
