// Record layouts: one line of text per record, plus the header a sink writes
// before its first record and the footer it writes when it closes.
#pragma once

#include <cstdint>
#include <string>

#include "logging/log_event.h"

namespace logging {

// The moment a header or footer is produced, and by whom.
struct log_moment {
  log_time_buffer time;
  std::uint32_t process_id = 0;
  std::uint32_t thread_id = 0;
};
log_moment current_moment();

class log_layout {
 public:
  virtual ~log_layout() = default;
  std::string header() const { return header_at(current_moment()); }
  virtual std::string format(const log_event& event) const = 0;
  std::string footer() const { return footer_at(current_moment()); }

  virtual std::string header_at(const log_moment& moment) const = 0;
  virtual std::string footer_at(const log_moment& moment) const = 0;
};

// Fixed-width columns: time, pid, tid, level, [channel], text, CR LF.
class default_log_layout : public log_layout {
 public:
  std::string format(const log_event& event) const override;
  std::string header_at(const log_moment& moment) const override;
  std::string footer_at(const log_moment& moment) const override;
};

// One <event> element per record inside a <trace> document. Record text and
// channel names are escaped, so a message cannot break the document or forge
// a record.
class xml_log_layout : public log_layout {
 public:
  std::string format(const log_event& event) const override;
  std::string header_at(const log_moment& moment) const override;
  std::string footer_at(const log_moment& moment) const override;
};

namespace detail {
// "HH:MM:SS.mmm" of a record, in UTC.
std::string record_time_text(std::int64_t seconds, std::uint16_t milliseconds);
// "MM/DD/YY HH:MM:SS GMT +hh:00" of a header or footer moment.
std::string moment_text(const log_time_buffer& time);
// Markup characters as entities; control characters other than TAB, CR and LF,
// which XML cannot carry, as '?'.
std::string xml_escape(std::string_view text);
}  // namespace detail

}  // namespace logging
