#include "tool/http/multipart_composer.h"

#include <stdexcept>
#include <streambuf>
#include <utility>

namespace http {

namespace {

std::uint64_t StreamSize(std::istream& stream) {
  const auto start = stream.tellg();
  stream.seekg(0, std::ios::end);
  const auto end = stream.tellg();
  stream.seekg(start);
  if (start < 0 || end < 0 || !stream) throw std::runtime_error("multipart part is not seekable");
  return static_cast<std::uint64_t>(end - start);
}

// Reads the pieces one after the other.
class concatenated_buffer : public std::streambuf {
 public:
  struct source {
    std::string text;
    std::shared_ptr<std::istream> stream;
    std::streampos start;  // where the stream's content begins
  };
  explicit concatenated_buffer(std::vector<source> sources) : sources_(std::move(sources)) {}

 protected:
  int_type underflow() override {
    while (current_ < sources_.size()) {
      source& s = sources_[current_];
      std::streamsize got = 0;
      if (s.stream) {
        s.stream->read(buffer_, sizeof(buffer_));
        got = s.stream->gcount();
        if (s.stream->bad()) throw std::runtime_error("multipart part stream failed");
      } else {
        got = static_cast<std::streamsize>(
            s.text.copy(buffer_, sizeof(buffer_), static_cast<std::size_t>(text_offset_)));
        text_offset_ += got;
      }
      if (got > 0) {
        setg(buffer_, buffer_, buffer_ + got);
        return traits_type::to_int_type(buffer_[0]);
      }
      ++current_;
      text_offset_ = 0;
    }
    return traits_type::eof();
  }

  // Only the way back to the start: a request sent again reads it anew.
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    if (off != 0 || dir != std::ios_base::beg) return pos_type(off_type(-1));
    return rewind();
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode) override {
    if (pos != pos_type(0)) return pos_type(off_type(-1));
    return rewind();
  }

 private:
  pos_type rewind() {
    for (source& s : sources_) {
      if (!s.stream) continue;
      s.stream->clear();
      s.stream->seekg(s.start);
      if (!*s.stream) return pos_type(off_type(-1));
    }
    current_ = 0;
    text_offset_ = 0;
    setg(buffer_, buffer_, buffer_);
    return pos_type(0);
  }

  std::vector<source> sources_;
  std::size_t current_ = 0;
  std::streamsize text_offset_ = 0;
  char buffer_[4096];
};

// The stream that owns its buffer.
class concatenated_stream : public std::istream {
 public:
  explicit concatenated_stream(std::vector<concatenated_buffer::source> sources)
      : std::istream(nullptr), buffer_(std::move(sources)) {
    rdbuf(&buffer_);
  }

 private:
  concatenated_buffer buffer_;
};

}  // namespace

std::string escape_form_data_name(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"':
        out += "%22";
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      default:
        out += c;
    }
  }
  return out;
}

multipart_composer::multipart_composer(std::string boundary) : boundary_(std::move(boundary)) {}

void multipart_composer::add(const std::string& name, const std::string& file_name,
                             const std::string& content_type,
                             std::shared_ptr<std::istream> stream) {
  std::string header = "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" +
                       escape_form_data_name(name) + "\"";
  if (!file_name.empty()) header += "; filename=\"" + escape_form_data_name(file_name) + "\"";
  header += "\r\n";
  // A content type is the caller's constant; a line break in it would start
  // a header field of its own, so it is refused.
  if (content_type.find_first_of("\r\n") != std::string::npos) {
    throw std::invalid_argument("multipart content type holds a line break");
  }
  if (!content_type.empty()) header += "Content-Type: " + content_type + "\r\n";
  header += "\r\n";
  const std::streampos start = stream->tellg();
  size_ += header.size() + StreamSize(*stream) + 2;
  pieces_.push_back({std::move(header), nullptr, {}});
  pieces_.push_back({{}, std::move(stream), start});
  pieces_.push_back({"\r\n", nullptr, {}});
}

std::shared_ptr<std::istream> multipart_composer::finalize() {
  std::string closing = "--" + boundary_ + "--\r\n";
  size_ += closing.size();
  pieces_.push_back({std::move(closing), nullptr, {}});
  std::vector<concatenated_buffer::source> sources;
  sources.reserve(pieces_.size());
  for (piece& p : pieces_) sources.push_back({std::move(p.text), std::move(p.stream), p.start});
  pieces_.clear();
  return std::make_shared<concatenated_stream>(std::move(sources));
}

}  // namespace http
