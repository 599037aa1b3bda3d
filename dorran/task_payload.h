// One file that travels with a task report: the form-data name of its part
// (also the value the task state refers to it by), the part's file name and
// the file's content as an input stream of the HTTP library, possibly still
// being opened.
#pragma once

#include <cpprest/streams.h>

#include <string>

namespace VELTA::Agents {

struct task_payload_t {
  task_payload_t() = default;
  explicit task_payload_t(pplx::task<concurrency::streams::istream> opening)
      : stream(std::move(opening)), has_stream(true) {}
  task_payload_t(task_payload_t&& other) noexcept;
  task_payload_t& operator=(task_payload_t&& other) noexcept;
  task_payload_t(const task_payload_t&) = delete;
  task_payload_t& operator=(const task_payload_t&) = delete;
  // Logs a stream whose opening has not ended, or ended with an exception.
  ~task_payload_t();

  std::wstring id;
  std::wstring name;
  pplx::task<concurrency::streams::istream> stream;
  bool has_stream = false;
};

}  // namespace VELTA::Agents
