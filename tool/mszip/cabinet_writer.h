// Writes MSZIP cabinet (.cab) files: the container in which a quarantined or
// backed-up object travels to a client together with its descriptive texts.
#pragma once

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

namespace mszip {

// Cabinet support could not be loaded.
class library_not_found : public std::exception {
 public:
  const char* what() const noexcept override { return "cabinet.dll not found"; }
};

// A required entry point of the cabinet library is missing.
class entrypoint_not_found : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A cabinet operation failed; the code is the compression interface's error code.
class compress_error : public std::runtime_error {
 public:
  explicit compress_error(int code);
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// The text of a compression-interface error code ("failure opening file to be stored in cabinet").
const char* compress_error_text(int code);

inline constexpr int kCompressionNone = 0;
inline constexpr int kCompressionMszip = 1;

class cabinet_writer {
 public:
  // directory: folder of the cabinet (a backslash is appended when missing);
  // name: cabinet name without ".cab"; compression: kCompressionNone or
  // kCompressionMszip; max_size: the size limit and folder threshold.
  cabinet_writer(const std::string& directory, const std::string& name, int compression, int max_size);
  // Completes the cabinet when Close was not called; never throws.
  ~cabinet_writer();
  cabinet_writer(const cabinet_writer&) = delete;
  cabinet_writer& operator=(const cabinet_writer&) = delete;

  // Adds the file at path under its file name (the part after the last backslash).
  // A path without a backslash raises std::invalid_argument carrying the path.
  void AddFile(const std::string& path);

  // Completes the cabinet and reports a failure to write it. The destructor
  // does the same but must stay silent, so callers that hand the cabinet on
  // call Close first.
  void Close();

  // Windows path of the cabinet file ("C:\Temp\pack.cab").
  std::string cabinet_path() const;
  // The folder as kept (always ending in a separator).
  const std::string& directory() const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace mszip
