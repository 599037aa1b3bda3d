// The payload files of one task report: each payload is written as a JSON file
// in the Tasks folder and opened again as an input stream of the HTTP library;
// the report reads the streams in writing order. The files live as long as the
// list: destroying it closes the streams and deletes the files, so the Tasks
// folder does not fill up with payloads already sent (or given up).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace web::json {
class value;
}  // namespace web::json

namespace VELTA::Agents {

class PayloadFiles {
 public:
  PayloadFiles();
  ~PayloadFiles();
  PayloadFiles(PayloadFiles&&) noexcept;
  PayloadFiles& operator=(PayloadFiles&&) noexcept;

  bool empty() const;
  std::size_t size() const;
  // Windows paths of the files, in writing order.
  std::vector<std::wstring> paths() const;
  // The stream of the i-th file (a concurrency::streams::istream) for the
  // report; see payload_streams.h.
  struct Impl;
  Impl& impl() { return *impl_; }

  // Writes the payload to Tasks folder + a counter name + ".json" (compact
  // JSON, UTF-8, no byte-order mark, no line end), logs `log_text` + the path +
  // ", payload = " + the JSON at level 500 and appends the reopened stream. A file that
  // cannot be created raises VELTA::ProductError 5/5 with `failure_text`.
  void Write(const web::json::value& payload, const std::string& log_text,
             const char* failure_text);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace VELTA::Agents
