#include "logging/rolling_file_sink.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/base/text.h"
#include "platform/fs/directory.h"

namespace logging {

namespace detail {

namespace {

bool is_digit(wchar_t c) {
  return c >= L'0' && c <= L'9';
}
bool is_hex(wchar_t c) {
  return is_digit(c) || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
}

// Consumes between min and max characters of a class.
template <class Pred>
bool take(std::wstring_view& s, std::size_t min, std::size_t max, Pred pred) {
  std::size_t n = 0;
  while (n < s.size() && n < max && pred(s[n])) ++n;
  if (n < min) return false;
  s.remove_prefix(n);
  return true;
}

bool take_literal(std::wstring_view& s, std::wstring_view literal) {
  if (s.size() < literal.size() || !platform::EqualsNoCase(s.substr(0, literal.size()), literal))
    return false;
  s.remove_prefix(literal.size());
  return true;
}

}  // namespace

bool is_own_log_file_name(std::wstring_view name, std::wstring_view prefix) {
  // prefix YYYYMMDD _ HHMMSS + 1-3 ms digits _ pid in hex .log [.N]
  if (!take_literal(name, prefix)) return false;
  if (!take(name, 8, 8, is_digit) || !take_literal(name, L"_")) return false;
  if (!take(name, 7, 9, is_digit) || !take_literal(name, L"_")) return false;
  if (!take(name, 1, 8, is_hex) || !take_literal(name, L".log")) return false;
  if (name.empty()) return true;
  return take_literal(name, L".") && take(name, 1, 10, is_digit) && name.empty();
}

void clean_up_log_files(const std::wstring& log_path, std::uint32_t max_count) {
  if (max_count == 0) return;
  const auto slash = log_path.find_last_of(L"\\/");
  const std::wstring folder = slash == std::wstring::npos ? L"." : log_path.substr(0, slash);
  const std::wstring file_name =
      slash == std::wstring::npos ? log_path : log_path.substr(slash + 1);
  const auto dot = file_name.rfind(L'.');
  const std::wstring base = dot == std::wstring::npos ? file_name : file_name.substr(0, dot);

  // The program name ends at the third "_" from the end of the base name.
  std::size_t cut = base.size();
  for (int i = 0; i < 3; ++i) {
    cut = cut == 0 ? std::wstring::npos : base.rfind(L'_', cut - 1);
    if (cut == std::wstring::npos) return;
  }
  const std::wstring prefix = base.substr(0, cut + 1);

  std::vector<platform::fs::DirectoryEntry> entries;
  if (platform::fs::ListDirectory(folder, &entries) != ERROR_SUCCESS) return;
  std::vector<platform::fs::DirectoryEntry> own;
  for (auto& entry : entries) {
    if (!entry.is_directory && is_own_log_file_name(entry.name, prefix))
      own.push_back(std::move(entry));
  }
  if (own.size() < max_count) return;
  std::sort(own.begin(), own.end(), [](const auto& a, const auto& b) {
    return a.last_write_time != b.last_write_time ? a.last_write_time < b.last_write_time
                                                  : a.name < b.name;
  });
  const std::size_t remove = own.size() - max_count + 1;
  for (std::size_t i = 0; i < remove; ++i) {
    platform::fs::DeleteFile(folder + L"\\" + own[i].name);  // failures are ignored
  }
}

}  // namespace detail

struct rolling_file_sink::state {
  std::shared_ptr<file_sink> current;
  std::wstring base_path;
  std::uint64_t roll_size = 0;
  std::uint32_t max_count = 0;
  std::uint32_t roll_index = 1;
  std::recursive_mutex mutex;
  std::atomic<std::uint32_t> write_counter{0};
};

rolling_file_sink::rolling_file_sink(std::shared_ptr<file_sink> sink, std::uint32_t roll_kib,
                                     std::uint32_t max_count)
    : state_(std::make_unique<state>()) {
  state_->base_path = sink->name();
  state_->current = std::move(sink);
  state_->roll_size = static_cast<std::uint64_t>(roll_kib) * 1024;
  state_->max_count = max_count;
  if (max_count != 0) detail::clean_up_log_files(state_->base_path, max_count);
}

rolling_file_sink::~rolling_file_sink() = default;

void rolling_file_sink::set_filter(std::shared_ptr<log_filter> filter) {
  std::lock_guard lock(state_->mutex);
  state_->current->set_filter(std::move(filter));
}

std::shared_ptr<log_filter> rolling_file_sink::filter() const {
  std::lock_guard lock(state_->mutex);
  return state_->current->filter();
}

std::wstring rolling_file_sink::name() const {
  return state_->base_path;
}

void rolling_file_sink::write(const log_event& event) {
  std::shared_ptr<file_sink> sink;
  {
    std::lock_guard lock(state_->mutex);
    sink = state_->current;
  }
  if (state_->write_counter.load(std::memory_order_relaxed) > 50) {
    state_->write_counter.store(0, std::memory_order_relaxed);
    if (sink->size() >= state_->roll_size) roll();
  }
  // The record that triggered a roll still goes to the file it was taken for;
  // that sink lives until its last writer lets go, so nothing in flight is lost.
  sink->write(event);
  state_->write_counter.fetch_add(1, std::memory_order_relaxed);
}

void rolling_file_sink::roll() {
  std::lock_guard lock(state_->mutex);
  if (state_->current->size() < state_->roll_size) return;  // another thread rolled
  state_->write_counter.store(0, std::memory_order_relaxed);
  auto layout = state_->current->layout();
  if (state_->max_count != 0 && state_->roll_index >= state_->max_count) {
    detail::clean_up_log_files(state_->base_path, state_->max_count);
  }
  const std::wstring path = state_->base_path + L"." + std::to_wstring(state_->roll_index++);
  state_->current = std::make_shared<file_sink>(path, std::move(layout));
}

}  // namespace logging
