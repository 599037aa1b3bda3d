// A multipart/form-data body (RFC 7578) composed from parts of a name, a file
// name, a content type and a stream, finalized into one input stream whose
// size is known before it is read, as a Content-Length needs. The parts'
// streams are read only while the body is read.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace http {

class multipart_composer {
 public:
  explicit multipart_composer(std::string boundary);

  // Adds a part. An empty file name or content type leaves out that header
  // field. Names and file names are written with '"', CR and LF
  // percent-encoded, so no text can end the header field early. The stream
  // must be seekable: its size is taken from it.
  void add(const std::string& name, const std::string& file_name, const std::string& content_type,
           std::shared_ptr<std::istream> stream);

  // The body, with the closing delimiter; the composer is empty afterwards.
  // The body seeks back to its start (and only there), which reads every
  // part again from where it stood when it was added.
  std::shared_ptr<std::istream> finalize();
  // The body's size in bytes, known once finalized.
  std::uint64_t size() const { return size_; }

  const std::string& boundary() const { return boundary_; }

 private:
  struct piece {
    std::string text;                      // header, separator or closing text
    std::shared_ptr<std::istream> stream;  // or a part's content
    std::streampos start;                  // where that content begins
  };

  std::string boundary_;
  std::vector<piece> pieces_;
  std::uint64_t size_ = 0;
};

// The value of a name or file name in a Content-Disposition field: '"', CR
// and LF percent-encoded, as HTML form submission writes them.
std::string escape_form_data_name(const std::string& text);

}  // namespace http
