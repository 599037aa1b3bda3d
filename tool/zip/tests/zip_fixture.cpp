/*
 * Moves whole files between the host disk and strings, lists folders, and runs extractions inside
 * the fixture's host root. Extract writes the archive bytes to the input path and hands over to
 * ExtractInput, which tests can also call alone once an archive is in place. ScopedTimeZone
 * changes the TZ variable of the whole process until it is destroyed.
 */
#include "tool/zip/tests/zip_fixture.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fstream>
#include <sstream>

namespace zip::testing {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const fs::path& p, const std::string& data) {
  // Lets callers write into folders that do not exist yet.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

std::map<std::string, std::string> FolderContents(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    files[entry.path().filename().string()] = ReadAll(entry.path());
  }
  return files;
}

std::set<std::string> TreeBelow(const fs::path& root) {
  std::set<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    paths.insert(entry.path().lexically_relative(root).generic_string());
  }
  return paths;
}

void SetWriteTime(const fs::path& p, const SYSTEMTIME& utc) {
  const auto ft = platform::SystemTimeToFileTime(utc);
  // File times run on their own clock, so the system time point is converted first.
  fs::last_write_time(p, std::chrono::file_clock::from_sys(platform::FileTimeToTimePoint(*ft)));
}

std::string RaisedText(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return kNothing;
}

ScopedTimeZone::ScopedTimeZone(const char* zone) {
  // Copied into a string because the later setenv may invalidate getenv's pointer.
  if (const char* previous = std::getenv("TZ")) previous_ = previous;
  setenv("TZ", zone, 1);
  tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  // A TZ that was unset is removed again, since an empty value would not mean the same.
  if (previous_) {
    setenv("TZ", previous_->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

void ZipFixture::SetUp() {
  HostRootTest::SetUp();
  // Creates only the parent; "x" itself is left to the extraction.
  fs::create_directories(drive_c() / "out");
}

void ZipFixture::Extract(const std::string& bytes, const extraction_limits& limits) {
  WriteAll(input(), bytes);
  ExtractInput(limits);
}

void ZipFixture::ExtractInput(const extraction_limits& limits) {
  minizipper archive(L"C:\\in\\a.zip");
  archive.ExtractAll(L"C:\\out\\x", limits);
}

}  // namespace zip::testing
