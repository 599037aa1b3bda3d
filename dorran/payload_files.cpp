#include "dorran/payload_files.h"

#include <cpprest/json.h>

#include "dorran/dorran_log.h"
#include "dorran/orsaserveragent.h"
#include "dorran/payload_streams.h"
#include "platform/fs/file.h"
#include "platform/fs/operations.h"
#include "platform/fs/path.h"
#include "tool/system/strconv.h"
#include "tool/system/velta_error.h"
#include "tool/system/winapi.h"

namespace VELTA::Agents {

namespace {
namespace fs = platform::fs;
constexpr char kSource[] = "dorran\\orsaserveragent";
}  // namespace

PayloadFiles::PayloadFiles() : impl_(std::make_unique<Impl>()) {}

PayloadFiles::~PayloadFiles() {
  if (!impl_) return;
  for (Impl::Entry& entry : impl_->files) {
    try {
      if (entry.stream.is_valid()) entry.stream.close().wait();
    } catch (const std::exception&) {
      // The file goes in any case.
    }
    if (DWORD e = fs::DeleteFile(entry.path)) {
      if (dorran::LogEnabled(300))
        dorran::Log(300, "Unable to delete a payload file, path = " + strconv::to_utf8(entry.path) +
                             ", error = " + std::to_string(e));
    }
  }
}

PayloadFiles::PayloadFiles(PayloadFiles&&) noexcept = default;
PayloadFiles& PayloadFiles::operator=(PayloadFiles&&) noexcept = default;

bool PayloadFiles::empty() const {
  return impl_->files.empty();
}
std::size_t PayloadFiles::size() const {
  return impl_->files.size();
}

std::vector<std::wstring> PayloadFiles::paths() const {
  std::vector<std::wstring> out;
  for (const auto& entry : impl_->files) out.push_back(entry.path);
  return out;
}

void PayloadFiles::Write(const web::json::value& payload, const std::string& log_text,
                         const char* failure_text) {
  const std::wstring path =
      GetTasksFolder() + winapi::unique_name_from_performance_counter() + L".json";
  DWORD error = ERROR_SUCCESS;
  fs::File file =
      fs::File::Open(path, fs::GENERIC_WRITE, fs::FILE_SHARE_READ, fs::CREATE_ALWAYS, 0, &error);
  if (!file) throw ProductError(5, 5, failure_text, kSource, __LINE__);
  // The library keeps its text as UTF-8 here.
  const std::string text = payload.serialize();
  if (dorran::LogEnabled(500))
    dorran::Log(500, log_text + strconv::to_utf8(path) + ", payload = " + text);
  std::size_t written = 0;
  const DWORD write_error = file.Write(text.data(), text.size(), &written);
  file.Close();
  Impl::Entry entry{path, {}};
  if (write_error != ERROR_SUCCESS || written != text.size()) {
    fs::DeleteFile(path);
    throw ProductError(5, 5, failure_text, kSource, __LINE__);
  }
  try {
    entry.stream = concurrency::streams::fstream::open_istream(fs::ToHostPath(path).string(),
                                                               std::ios::in | std::ios::binary)
                       .get();
  } catch (const std::exception&) {
    fs::DeleteFile(path);
    throw ProductError(5, 5, failure_text, kSource, __LINE__);
  }
  impl_->files.push_back(std::move(entry));
}

}  // namespace VELTA::Agents
