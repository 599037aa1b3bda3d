// A file sink that starts a new file beside the first one when the current
// file reaches the roll size, and keeps at most a given count of this
// program's log files in the folder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "logging/file_sink.h"

namespace logging {

class rolling_file_sink : public logger_sink {
 public:
  // roll_kib is the roll size in KiB; max_count 0 keeps every file. A nonzero
  // max_count cleans the folder at once, before the first file exists.
  rolling_file_sink(std::shared_ptr<file_sink> sink, std::uint32_t roll_kib,
                    std::uint32_t max_count);
  ~rolling_file_sink() override;
  rolling_file_sink(const rolling_file_sink&) = delete;
  rolling_file_sink& operator=(const rolling_file_sink&) = delete;

  void set_filter(std::shared_ptr<log_filter> filter) override;
  std::shared_ptr<log_filter> filter() const override;
  std::wstring name() const override;
  void write(const log_event& event) override;

 private:
  void roll();

  struct state;
  std::unique_ptr<state> state_;
};

namespace detail {

// Deletes the oldest of this program's log files in the folder of log_path so
// that, with the file about to be written, at most max_count remain. Only names
// made by this library for the same program are candidates.
void clean_up_log_files(const std::wstring& log_path, std::uint32_t max_count);

// Whether a file name is one of our log files for the program prefix
// ("agent_"): prefix, date, time, process id, ".log", and an optional roll index.
bool is_own_log_file_name(std::wstring_view name, std::wstring_view prefix);

}  // namespace detail

}  // namespace logging
