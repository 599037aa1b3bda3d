// The HTTP framer on a mixed stream (small GETs, 64 KiB responses, chunked
// bodies) fed in 16 KiB reads, with bodies in memory stores and in temporary
// files, beside http-parser on the same stream in the same reads, copying
// every body it reports, and beside a plain scan of the same bytes for
// "\r\n\r\n" that copies each Content-Length body (and each chunked body up
// to its last chunk). All must count the same messages before anything is
// timed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <http_parser.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/peer_ratio.h"
#include "platform/base/testing/process_host_root.h"
#include "platform/fs/file.h"
#include "tool/http/analyzer.h"
#include "tool/http/body_store.h"
#include "tool/http/message.h"
#include "tool/web/io_file.h"

namespace {

constexpr std::size_t kRead = 16384;
constexpr int kRounds = 16;

std::string MixedStream(std::size_t* messages, bool chunked = true) {
  std::string out;
  *messages = 0;
  const std::string body64(64 * 1024, 'b');
  const std::string piece(4096, 'c');
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < 4; ++i) {
      out += "GET /static/item" + std::to_string(round * 4 + i) +
             ".png HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\nUser-Agent: bench/1.0\r\n\r\n";
      ++*messages;
    }
    out += "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(body64.size()) + "\r\n\r\n" + body64;
    if (chunked) {
      out += "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n";
      for (int i = 0; i < 8; ++i) out += "1000\r\n" + piece + "\r\n";
      out += "0\r\n\r\n";
    } else {
      out += "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 32768\r\n\r\n" +
             std::string(8 * piece.size(), 'c');
    }
    out += "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\nContent-Length: 0\r\n\r\n";
    *messages += 3;
  }
  return out;
}

const std::string& Stream(std::size_t* messages = nullptr) {
  static std::size_t count = 0;
  static const std::string stream = MixedStream(&count);
  if (messages) *messages = count;
  return stream;
}

// The same without chunked bodies: every body has a known length, so with
// enough memory pages none goes to a file and the framing itself is measured.
const std::string& KnownLengthStream(std::size_t* messages = nullptr) {
  static std::size_t count = 0;
  static const std::string stream = MixedStream(&count, false);
  if (messages) *messages = count;
  return stream;
}

const std::filesystem::path& OwnHostRoot() {
  static const std::filesystem::path& root = []() -> const std::filesystem::path& {
    const std::filesystem::path& path = platform::testing::UseProcessHostRoot("http-framer-bench-");
    platform::fs::CreateDirectories(L"C:\\temp\\");
    return path;
  }();
  return root;
}

void UseOwnHostRoot() {
  (void)OwnHostRoot();
}

std::size_t FrameAll(const std::string& stream) {
  http::analyzer framer;
  std::shared_ptr<http::message> current;
  std::size_t count = 0;
  for (std::size_t at = 0; at < stream.size();) {
    const std::size_t n = std::min(kRead, stream.size() - at);
    // The read is framed where it lies; what is left of it when no more
    // can be framed is kept in the framer's buffer.
    framer.offer(stream.data() + at, stream.data() + at + n);
    at += n;
    for (;;) {
      if (current && !current->complete()) {
        framer.continue_message(*current);
        if (!current->complete()) break;
      }
      current = framer.next_message(false);
      if (!current) break;
      ++count;
    }
    framer.keep_offered();
  }
  return count;
}

// The peer: find each header's end, then copy its body.
std::size_t ScanAll(const std::string& stream, std::vector<char>& body) {
  std::string_view rest(stream);
  std::size_t count = 0;
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n\r\n");
    if (end == std::string_view::npos) break;
    const std::string_view header = rest.substr(0, end + 4);
    rest.remove_prefix(header.size());
    ++count;
    std::size_t length = 0;
    if (header.find("Transfer-Encoding: chunked") != std::string_view::npos) {
      length = rest.find("\r\n0\r\n\r\n") + 7;
    } else if (const std::size_t at = header.find("Content-Length: ");
               at != std::string_view::npos) {
      length = std::strtoul(header.data() + at + 16, nullptr, 10);
    }
    body.assign(rest.data(), rest.data() + length);
    rest.remove_prefix(length);
  }
  return count;
}

// The peer: http-parser over the same 16 KiB reads, every body copied. A
// parser takes requests or responses after its first message, so each
// message gets a parser of its own (paused at its end, made anew).
class HttpParserPeer {
 public:
  HttpParserPeer() {
    http_parser_settings_init(&settings_);
    settings_.on_message_begin = [](http_parser* p) {
      static_cast<HttpParserPeer*>(p->data)->body_.clear();
      return 0;
    };
    settings_.on_body = [](http_parser* p, const char* at, std::size_t length) {
      auto& body = static_cast<HttpParserPeer*>(p->data)->body_;
      body.insert(body.end(), at, at + length);
      return 0;
    };
    settings_.on_message_complete = [](http_parser* p) {
      ++static_cast<HttpParserPeer*>(p->data)->count_;
      http_parser_pause(p, 1);
      return 0;
    };
  }

  std::size_t ParseAll(const std::string& stream) {
    count_ = 0;
    Reset();
    for (std::size_t at = 0; at < stream.size();) {
      const std::size_t n = std::min(kRead, stream.size() - at);
      const char* data = stream.data() + at;
      for (std::size_t used = 0; used < n;) {
        used += http_parser_execute(&parser_, &settings_, data + used, n - used);
        if (HTTP_PARSER_ERRNO(&parser_) == HPE_PAUSED) {
          Reset();
        } else if (HTTP_PARSER_ERRNO(&parser_) != HPE_OK) {
          return count_;
        }
      }
      at += n;
    }
    return count_;
  }

 private:
  void Reset() {
    http_parser_init(&parser_, HTTP_BOTH);
    parser_.data = this;
  }
  http_parser parser_{};
  http_parser_settings settings_{};
  std::vector<char> body_;
  std::size_t count_ = 0;
};

void Check() {
  UseOwnHostRoot();
  std::size_t expected = 0;
  const std::string& stream = Stream(&expected);
  std::vector<char> body;
  const std::size_t scanned = ScanAll(stream, body);
  http::set_storage_settings({21, L"C:\\temp\\"});
  const std::size_t in_memory = FrameAll(stream);
  http::set_storage_settings({0, L"C:\\temp\\"});
  const std::size_t in_files = FrameAll(stream);
  std::size_t known = 0;
  const std::string& known_stream = KnownLengthStream(&known);
  http::set_storage_settings({21, L"C:\\temp\\"});
  HttpParserPeer peer;
  const std::size_t parsed = peer.ParseAll(stream);
  const bool known_ok = FrameAll(known_stream) == known && ScanAll(known_stream, body) == known &&
                        peer.ParseAll(known_stream) == known;
  if (!known_ok || scanned != expected || in_memory != expected || in_files != expected ||
      parsed != expected) {
    std::fprintf(stderr,
                 "message counts differ: expected %zu, scan %zu, http-parser %zu, memory %zu, "
                 "files %zu\n",
                 expected, scanned, parsed, in_memory, in_files);
    std::exit(1);
  }
}

void BM_FramerMemory(benchmark::State& state) {
  http::set_storage_settings({21, L"C:\\temp\\"});
  for (auto _ : state) benchmark::DoNotOptimize(FrameAll(Stream()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Stream().size()));
}

void BM_FramerFiles(benchmark::State& state) {
  http::set_storage_settings({0, L"C:\\temp\\"});
  for (auto _ : state) benchmark::DoNotOptimize(FrameAll(Stream()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Stream().size()));
}

void BM_PlainScan(benchmark::State& state) {
  std::vector<char> body;
  for (auto _ : state) benchmark::DoNotOptimize(ScanAll(Stream(), body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Stream().size()));
}

void BM_HttpParser(benchmark::State& state) {
  HttpParserPeer peer;
  for (auto _ : state) benchmark::DoNotOptimize(peer.ParseAll(Stream()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Stream().size()));
}

void BM_HttpParserKnownLengths(benchmark::State& state) {
  HttpParserPeer peer;
  for (auto _ : state) benchmark::DoNotOptimize(peer.ParseAll(KnownLengthStream()));
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * KnownLengthStream().size()));
}

void BM_FramerKnownLengths(benchmark::State& state) {
  http::set_storage_settings({21, L"C:\\temp\\"});
  for (auto _ : state) benchmark::DoNotOptimize(FrameAll(KnownLengthStream()));
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * KnownLengthStream().size()));
}

void BM_PlainScanKnownLengths(benchmark::State& state) {
  std::vector<char> body;
  for (auto _ : state) benchmark::DoNotOptimize(ScanAll(KnownLengthStream(), body));
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * KnownLengthStream().size()));
}

// What one chunked body of the mixed stream costs in its own store: a
// temporary file made, written in the eight pieces the chunks bring, and
// deleted. The stream has 16 of them, so this times 16 against the plain
// scan bounds FramerMemory's ratio.
constexpr std::size_t kChunkedPieces = 8;
constexpr std::size_t kChunkedPiece = 4096;

void BM_ChunkedBodyFile(benchmark::State& state) {
  UseOwnHostRoot();
  const std::string piece(kChunkedPiece, 'c');
  for (auto _ : state) {
    web::io_file file(L"C:\\temp\\");
    for (std::size_t i = 0; i < kChunkedPieces; ++i)
      file.append(piece.data(), static_cast<std::uint32_t>(piece.size()));
    benchmark::DoNotOptimize(file.size());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// The same with the host's own calls and nothing else: a new owner-only
// file, a second descriptor to read it, the writes, the name removed and
// both closed. No store of a file can cost less than this.
void BM_ChunkedBodyFileFloor(benchmark::State& state) {
  const std::filesystem::path folder = OwnHostRoot() / "floor";
  std::filesystem::create_directories(folder);
  const std::string piece(kChunkedPiece, 'c');
  std::size_t sequence = 0;
  for (auto _ : state) {
    const std::string path = (folder / ("body#" + std::to_string(++sequence))).string();
    const int writer = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (writer < 0 || reader < 0) {
      state.SkipWithError("cannot create a file");
      break;
    }
    for (std::size_t i = 0; i < kChunkedPieces; ++i)
      benchmark::DoNotOptimize(::write(writer, piece.data(), piece.size()));
    ::unlink(path.c_str());
    ::close(reader);
    ::close(writer);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Unparsable bytes: the framer tries the grammars at every position of a full
// buffer before it hands the bytes on.
void BM_Resynchronise(benchmark::State& state) {
  std::string junk(http::analyzer::kBufferSize, 'z');
  for (std::size_t i = 0; i < junk.size(); i += 7) junk[i] = static_cast<char>(i);
  for (auto _ : state)
    benchmark::DoNotOptimize(http::resync_distance(junk.data(), junk.data() + junk.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * junk.size()));
}

}  // namespace

int main(int argc, char** argv) {
  Check();
  velta_bench::PeerRatioReporter reporter(true, "a plain header scan with body copies");
  benchmark::RegisterBenchmark("FramerMemory", BM_FramerMemory);
  benchmark::RegisterBenchmark("FramerFiles", BM_FramerFiles);
  benchmark::RegisterBenchmark("PlainScan", BM_PlainScan);
  benchmark::RegisterBenchmark("HttpParser", BM_HttpParser);
  benchmark::RegisterBenchmark("HttpParserKnownLengths", BM_HttpParserKnownLengths);
  benchmark::RegisterBenchmark("FramerKnownLengths", BM_FramerKnownLengths);
  benchmark::RegisterBenchmark("PlainScanKnownLengths", BM_PlainScanKnownLengths);
  benchmark::RegisterBenchmark("Resynchronise16640", BM_Resynchronise);
  benchmark::RegisterBenchmark("ChunkedBodyFile", BM_ChunkedBodyFile);
  benchmark::RegisterBenchmark("ChunkedBodyFileFloor", BM_ChunkedBodyFileFloor);
  reporter.Compare("FramerMemory", "PlainScan");
  reporter.Compare("FramerFiles", "PlainScan");
  reporter.Compare("FramerKnownLengths", "PlainScanKnownLengths");
  reporter.Compare("FramerMemory", "HttpParser", "http-parser");
  reporter.Compare("FramerFiles", "HttpParser", "http-parser");
  reporter.Compare("FramerKnownLengths", "HttpParserKnownLengths", "http-parser");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
