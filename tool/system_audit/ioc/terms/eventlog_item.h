// An event-log record of the event-log reader as an indicator item.
#pragma once

#include <string>

#include "tool/system_audit/eventlog_record.h"
#include "tool/system_audit/ioc/term.h"

namespace system_audit::ioc::terms {

class eventlog_item : public term {
 public:
  explicit eventlog_item(system_audit::eventlog_record record) : record_(std::move(record)) {}

  std::wstring name() const override;
  term_value attribute(const std::wstring& path) const override;
  bool exists(const std::wstring& path) const override;

 private:
  system_audit::eventlog_record record_;
};

}  // namespace system_audit::ioc::terms
