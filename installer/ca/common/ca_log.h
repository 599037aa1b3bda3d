// The log sinks of the custom actions: lines go only into the installer's
// own log, each prefixed by the names of the scopes it was written in.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/msi/install.h"

namespace logging {

using MSIHANDLE = platform::msi::MSIHANDLE;

// One line of wide text per call.
class ILog {
 public:
  virtual void Log(const std::wstring& text) = 0;
  virtual ~ILog() = default;
};

// Writes nothing.
class NullLog : public ILog {
 public:
  void Log(const std::wstring&) override {}
  // The process-wide instance.
  static NullLog& Instance();
};

// One record per line into the installer log of the install handle:
// "(pid:tid) [hh:mm:ss:mmm]: text". Installer failures are ignored.
class CALogger : public ILog {
 public:
  explicit CALogger(MSIHANDLE install) : install_(install) {}
  void Log(const std::wstring& text) override;

  // The line as Log writes it, for the given ids and local time fields.
  static std::wstring FormatLine(unsigned long process, unsigned long thread, int hour, int minute,
                                 int second, int millisecond, const std::wstring& text);

 private:
  MSIHANDLE install_;
};

// Prefixes "name: " to every line and writes "Enter" when made and "Exit"
// when it goes away; an empty name passes lines through unchanged and
// writes neither.
class ScopedLogger : public ILog {
 public:
  // A scope under a caller's logger (not owned; must outlive this one).
  ScopedLogger(std::wstring_view name, ILog& parent);
  // A scope that owns its sink.
  ScopedLogger(std::wstring_view name, std::shared_ptr<ILog> sink);
  ~ScopedLogger() override;
  ScopedLogger(const ScopedLogger&) = delete;
  ScopedLogger& operator=(const ScopedLogger&) = delete;

  void Log(const std::wstring& text) override;
  const std::wstring& prefix() const { return prefix_; }

 private:
  static std::wstring MakePrefix(std::wstring_view name);

  std::shared_ptr<ILog> sink_;
  ILog* parent_;
  std::wstring prefix_;
};

}  // namespace logging
