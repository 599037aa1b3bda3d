// Hands every record, unformatted, to a listener through a named pipe that
// the listener created. The sink is a client only.
#pragma once

#include <memory>
#include <string>

#include "logging/sink.h"

namespace logging {

class pipe_sink : public logger_sink {
 public:
  // Opens the pipe. A pipe that does not exist yet leaves the sink unconnected;
  // it is opened by a later record. Any other failure (a listener of another
  // user, access denied, all instances busy) throws error::win32exception.
  explicit pipe_sink(const std::wstring& pipe_name);
  explicit pipe_sink(const std::string& pipe_name);
  ~pipe_sink() override;
  pipe_sink(const pipe_sink&) = delete;
  pipe_sink& operator=(const pipe_sink&) = delete;

  void set_filter(std::shared_ptr<log_filter> filter) override;
  std::shared_ptr<log_filter> filter() const override;
  std::wstring name() const override;
  // Sends one message. A broken connection is closed and reopened once for
  // this record; when that fails the record is lost and the next record tries
  // again. No failure leaves this call.
  void write(const log_event& event) override;

  bool connected() const;

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace logging
