// Sinks that format records with a layout: the file sink appends to one file,
// the debugger sink sends to the debugger output.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "logging/layout.h"
#include "logging/sink.h"

namespace logging {

class file_sink : public logger_sink {
 public:
  // An empty layout means the basic layout. A narrow path is taken in the ANSI
  // code page. Nothing touches the file before the first record.
  file_sink(const std::wstring& path, std::shared_ptr<log_layout> layout);
  file_sink(const std::string& path, std::shared_ptr<log_layout> layout);
  ~file_sink() override;
  file_sink(const file_sink&) = delete;
  file_sink& operator=(const file_sink&) = delete;

  void set_filter(std::shared_ptr<log_filter> filter) override;
  std::shared_ptr<log_filter> filter() const override;
  std::wstring name() const override;
  void write(const log_event& event) override;

  // The low 32 bits of the open file's size; 0 while it is not open.
  std::uint32_t size() const;
  std::shared_ptr<log_layout> layout() const;
  // Closes the file for good: later records and the footer are dropped.
  void close();

 private:
  struct state;
  std::unique_ptr<state> state_;
};

class dbg_sink : public logger_sink {
 public:
  // Sends the layout's header at once.
  explicit dbg_sink(std::shared_ptr<log_layout> layout);
  ~dbg_sink() override;
  dbg_sink(const dbg_sink&) = delete;
  dbg_sink& operator=(const dbg_sink&) = delete;

  void set_filter(std::shared_ptr<log_filter> filter) override;
  std::shared_ptr<log_filter> filter() const override;
  std::wstring name() const override { return L"dbg"; }
  void write(const log_event& event) override;

 private:
  detail::filter_holder filter_;
  std::shared_ptr<log_layout> layout_;
};

namespace detail {
// Paths of 260 or more characters get the "\\?\" (or "\\?\UNC\") prefix.
std::wstring apply_long_path_rule(const std::wstring& path);
}  // namespace detail

}  // namespace logging
