#include "logging/file_sink.h"

#include <cstdio>
#include <mutex>

#include "platform/base/debug_output.h"
#include "platform/base/text.h"
#include "platform/fs/file.h"

namespace logging {

namespace detail {

std::wstring apply_long_path_rule(const std::wstring& path) {
  if (path.size() < 260) return path;
  if (path.rfind(L"\\\\?\\", 0) == 0) return path;
  if (path.size() > 1 && path[1] == L':') return L"\\\\?\\" + path;
  if (path.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + path.substr(2);
  return path;
}

}  // namespace detail

struct file_sink::state {
  std::wstring path;
  detail::filter_holder filter;
  std::shared_ptr<log_layout> layout;
  // Every output of the sink happens under this lock, so records of
  // concurrent writers never interleave within a line.
  mutable std::mutex mutex;
  bool header_written = false;
  bool closed = false;
  platform::fs::File file;

  // With the lock held: the open file, opening it on first use.
  bool ensure_open() {
    if (closed) return false;
    if (file.valid()) return true;
    DWORD error = ERROR_SUCCESS;
    // Appending: every write lands at the end even when another process
    // writes the same file.
    file =
        platform::fs::File::Open(path, platform::fs::GENERIC_READ | platform::fs::FILE_APPEND_DATA,
                                 platform::fs::OPEN_ALWAYS, &error);
    if (!file.valid()) {
      wchar_t code[16];
      std::swprintf(code, 16, L"%x", static_cast<unsigned>(error));
      platform::OutputDebugStringW(L"could nt open file '" + path + L"' error = 0x" + code + L"\n");
      return false;
    }
    return true;
  }

  void write_locked(const std::string& text) {
    if (!ensure_open()) return;
    file.Write(text.data(), text.size());  // a failed write loses the record
  }
};

file_sink::file_sink(const std::wstring& path, std::shared_ptr<log_layout> layout)
    : state_(std::make_unique<state>()) {
  state_->path = detail::apply_long_path_rule(path);
  state_->layout = layout ? std::move(layout) : std::make_shared<default_log_layout>();
}

file_sink::file_sink(const std::string& path, std::shared_ptr<log_layout> layout)
    : file_sink(platform::AnsiToWide(path), std::move(layout)) {}

file_sink::~file_sink() {
  try {
    std::lock_guard lock(state_->mutex);
    if (state_->header_written) state_->write_locked(state_->layout->footer());
  } catch (...) {
  }
}

void file_sink::set_filter(std::shared_ptr<log_filter> filter) {
  state_->filter.set(std::move(filter));
}

std::shared_ptr<log_filter> file_sink::filter() const {
  return state_->filter.get();
}

std::wstring file_sink::name() const {
  return state_->path;
}

void file_sink::write(const log_event& event) {
  const std::string text = state_->layout->format(event);
  std::lock_guard lock(state_->mutex);
  if (!state_->header_written) {
    // The header goes with the first record; when the file cannot be opened
    // now it is lost, and later records follow without it.
    state_->header_written = true;
    state_->write_locked(state_->layout->header());
  }
  state_->write_locked(text);
}

std::uint32_t file_sink::size() const {
  std::lock_guard lock(state_->mutex);
  std::uint64_t size = 0;
  if (!state_->file.valid() || state_->file.Size(&size) != ERROR_SUCCESS) return 0;
  return static_cast<std::uint32_t>(size);
}

std::shared_ptr<log_layout> file_sink::layout() const {
  return state_->layout;
}

void file_sink::close() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  state_->file.Close();
}

dbg_sink::dbg_sink(std::shared_ptr<log_layout> layout)
    : layout_(layout ? std::move(layout) : std::make_shared<default_log_layout>()) {
  platform::OutputDebugStringA(layout_->header());
}

dbg_sink::~dbg_sink() {
  try {
    platform::OutputDebugStringA(layout_->footer());
  } catch (...) {
  }
}

void dbg_sink::set_filter(std::shared_ptr<log_filter> filter) {
  filter_.set(std::move(filter));
}

std::shared_ptr<log_filter> dbg_sink::filter() const {
  return filter_.get();
}

void dbg_sink::write(const log_event& event) {
  platform::OutputDebugStringA(layout_->format(event));
}

}  // namespace logging
