// The per-connection processor: protocol detection over its cache, the
// blocks its bytes are queued in, one new message per processed block, the
// skip of a message too long to keep, the failure lines without an
// application and the idle time.
#include "tool/http/processor2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/wait.h"
#include "tool/http/http_log.h"
#include "tool/http/segmented_store.h"
#include "tool/http/tests/test_support.h"
#include "tool/http/transmitter.h"

namespace http {
namespace {

using http::testing::Str;

// Records every message handed on with the body it holds at that moment;
// a held application keeps the framing thread in its first call until let go.
class RecordingApplication : public application_process2 {
 public:
  struct Seen {
    bool skipped;
    std::uint32_t id;
    std::string header;
    bool complete;
    std::string body;
    bool operator==(const Seen&) const = default;
  };
  explicit RecordingApplication(bool held = false) : held_(held) {}
  void handle(std::shared_ptr<async_request>) override {}
  void handle_processed(std::shared_ptr<async_request>) override {}
  void handle_async(std::shared_ptr<async_request>) override {}
  void handle_processed_async(std::shared_ptr<async_request> request) override {
    Record(false, *request->message());
  }
  void handle_skipped(std::shared_ptr<async_request> request) override {
    Record(true, *request->message());
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  void LetGo() {
    std::lock_guard lock(mutex_);
    held_ = false;
    released_.notify_all();
  }
  bool Entered() {
    std::lock_guard lock(mutex_);
    return !seen_.empty();
  }

 private:
  void Record(bool skipped, message& m) {
    std::unique_lock lock(mutex_);
    seen_.push_back({skipped, m.id(), Str(m.header_text()), m.complete(), http::testing::Body(m)});
    released_.wait(lock, [&] { return !held_; });
  }
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool held_;
  std::vector<Seen> seen_;
};

class Processor2Test : public ::testing::Test {
 protected:
  void Make(bool with_application = true) {
    processor_ = std::make_unique<processor2>(0x2a, nullptr, nullptr, 1);
    if (with_application) processor_->set_application(&application_);
  }
  void Push(const std::string& bytes) {
    processor_->push_data(bytes.data(), bytes.data() + bytes.size());
    ASSERT_TRUE(platform::testing::WaitUntil([&] { return !processor_->busy(); }));
  }
  // Blocks processed so far, from their first log line each.
  std::size_t Blocks() {
    return capture_->Count("Begin processing: ") - capture_->Count(", empty");
  }

  // The library takes its channel before the capture is added to it.
  bool channel_taken_ = (http_log(), true);
  logging::testing::ScopedCapture capture_{"http"};
  RecordingApplication application_;
  std::unique_ptr<processor2> processor_;
};

std::string Response(std::size_t total) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: ";
  // The length's own digits count toward the total.
  for (std::size_t body = total; body > 0; --body) {
    std::string text = head + std::to_string(body) + "\r\n\r\n";
    if (text.size() + body == total) return text + std::string(body, 'b');
  }
  throw std::logic_error("no such response");
}

TEST_F(Processor2Test, BytesAreQueuedInBlocksOfAtMost16384) {
  struct Case {
    std::size_t bytes;
    std::size_t blocks;
  } cases[] = {{3 * 16384, 3}, {16384, 1}, {16385, 2}, {100, 1}};
  for (const Case& c : cases) {
    Make();
    const std::size_t before = Blocks();
    Push(Response(c.bytes));
    EXPECT_EQ(Blocks() - before, c.blocks) << c.bytes;
    processor_.reset();
  }
  // Every response came whole, once.
  const auto seen = application_.seen();
  ASSERT_EQ(seen.size(), std::size(cases));
  for (const auto& s : seen) EXPECT_TRUE(!s.skipped && s.complete);
  Make();
  processor_->push_data(nullptr, nullptr);
  EXPECT_FALSE(processor_->busy());
}

TEST_F(Processor2Test, DetectionKeepsItsBytesUntilAVerdict) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<int> verdicts;
  } cases[] = {
      {{"GE", "T / HTTP/1.1\r\n\r\n"}, {0, 1}},
      {{"SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n"}, {3}},
      {{"GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n"}, {1}},
  };
  for (const Case& c : cases) {
    Make();
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      const std::string& p = c.pieces[i];
      EXPECT_EQ(processor_->detect(p.data(), p.data() + p.size()), c.verdicts[i]) << p;
    }
  }
  EXPECT_EQ(capture_->Count("500 tag(0x000000000000002a) probably http protocol was detected:"),
            1u);
  EXPECT_EQ(capture_->Count("unsupported protocol was detected (cache was reset):"), 1u);
  EXPECT_EQ(capture_->Count("exactly http protocol was detected (cache reset):"), 2u);

  // An undecided stream longer than the cache lets the overflow through.
  Make();
  const std::string start = "GET /" + std::string(16000, 'a');
  EXPECT_EQ(processor_->detect(start.data(), start.data() + start.size()), 0);
  const std::string more(1000, 'a');
  EXPECT_THROW(processor_->detect(more.data(), more.data() + more.size()), std::out_of_range);
}

TEST_F(Processor2Test, EachBlockFramesAtMostOneNewMessage) {
  Make();
  Push("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  auto seen = application_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header.rfind("GET /a ", 0), 0u);
  Push("GET /c HTTP/1.1\r\n\r\n");
  seen = application_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].header.rfind("GET /b ", 0), 0u);
  EXPECT_EQ(seen[1].id, seen[0].id + 1);
}

// Blocks pushed while the drain is busy join the last queued buffer; each is
// still framed on its own and in order: pieces down to one byte, pieces that
// fill a buffer to its last byte and pieces cut into a full block and a
// one-byte block give every block one pass of the framer and the requests
// once each, in order, with consecutive ids.
TEST_F(Processor2Test, SmallPiecesAreFramedOneBlockEachAndInOrder) {
  struct Case {
    std::size_t piece;
    std::size_t requests;
    // Bytes the framer holds unframed stay within its buffer.
    std::size_t cookie;
  } cases[] = {{1, 3, 200},     {7, 10, 200},     {1460, 40, 2000},
               {4096, 6, 2000}, {16384, 3, 6000}, {16385, 3, 6000}};
  for (const Case& c : cases) {
    Make();
    const std::size_t seen_before = application_.seen().size();
    const std::size_t blocks_before = Blocks();
    std::string stream;
    for (std::size_t i = 0; i < c.requests; ++i)
      stream += "GET /" + std::to_string(i) + " HTTP/1.1\r\nCookie: " + std::string(c.cookie, 'c') +
                "\r\n\r\n";
    std::size_t pushed = 0;
    for (std::size_t at = 0; at < stream.size(); at += c.piece) {
      const std::size_t size = std::min(c.piece, stream.size() - at);
      processor_->push_data(stream.data() + at, stream.data() + at + size);
      pushed += (size + processor2::kBlockSize - 1) / processor2::kBlockSize;
    }
    // A last block lets the framer take the request still buffered.
    Push("G");
    ++pushed;
    EXPECT_EQ(Blocks() - blocks_before, pushed) << c.piece;
    const auto seen = application_.seen();
    ASSERT_GE(seen.size(), seen_before) << c.piece;
    std::vector<RecordingApplication::Seen> got(seen.begin() + seen_before, seen.end());
    // With a block a request or less, every request is framed by the block
    // that completes it or the next; bigger blocks hold several and frame
    // one each.
    const std::size_t framed = std::min(c.requests, pushed);
    ASSERT_EQ(got.size(), framed) << c.piece;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].header.rfind("GET /" + std::to_string(i) + " ", 0), 0u) << c.piece;
      EXPECT_EQ(got[i].id, got[0].id + i) << c.piece;
      EXPECT_FALSE(got[i].skipped);
    }
    processor_.reset();
  }
}

TEST_F(Processor2Test, AMessageLongerThan32BitsIsSkippedOnEveryBlock) {
  Make();
  Push("HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\n" + std::string(100, 'x'));
  Push(std::string(5000, 'y'));
  Push(std::string(5000, 'z'));
  const auto seen = application_.seen();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& s : seen) {
    EXPECT_TRUE(s.skipped);
    EXPECT_EQ(s.id, seen[0].id);
  }
  EXPECT_EQ(capture_->Count(": content length=4294967296 exceed limit=4294967295"), 1u);
}

TEST_F(Processor2Test, WithoutAnApplicationEveryBlockFailsUntilOneIsSet) {
  Make(false);
  const std::string missing =
      "pass_date_to_processing_asynchronously: application process not initialized";
  Push("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(
      capture_->Count("200 tag(0x000000000000002a) processor2::do_process() failed: " + missing),
      1u);
  EXPECT_EQ(capture_->Count("200 tag(0x000000000000002a) processor2::process() failed: " + missing),
            1u);
  // The message stays current: the next block repeats the failure.
  Push("G");
  EXPECT_EQ(capture_->Count("processor2::process() failed: " + missing), 2u);
  processor_->set_application(&application_);
  Push("E");
  const auto seen = application_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header.rfind("GET /a ", 0), 0u);
}

// Bodies the framer hands on piece by piece (a skip rule) alternate with
// bodies it hands on whole, in pieces that cross every message boundary or
// end just past or short of one. Whether the framing thread kept up with
// every piece (a buffer a block) or was held while all of them were queued
// (blocks joined in buffers), the application gets the same calls with the
// same bytes, and the blocks are framed one by one.
TEST_F(Processor2Test, BodiesReachTheApplicationTheSameWhetherTheFramerKeepsUpOrNot) {
  std::string stream;
  std::vector<std::pair<std::string, std::string>> messages;
  for (int i = 0; i < 3; ++i) {
    for (const bool skipped : {true, false}) {
      std::string body;
      for (std::size_t n = 0; n < 5000u + 2000u * i + (skipped ? 0 : 1111); ++n)
        body += static_cast<char>('a' + (n * 7 + i * 3 + skipped) % 26);
      const std::string header = std::string("HTTP/1.1 200 OK\r\n") +
                                 (skipped ? "Content-Type: video/mp2t\r\n" : "") +
                                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      messages.emplace_back(header, body);
      stream += header + body;
    }
  }
  // Two cuts: pieces of a cycle of sizes, and pieces that end one byte past
  // each message (the next piece's first byte) or one byte short of it.
  std::vector<std::vector<std::size_t>> cuts(3);
  const std::size_t sizes[] = {1, 700, 1460, 3001, 97, 16385};
  for (std::size_t at = 0, k = 0; at < stream.size(); at += sizes[k++ % std::size(sizes)])
    cuts[0].push_back(at);
  cuts[1].push_back(0);
  cuts[2].push_back(0);
  for (std::size_t at = 0, i = 0; i < messages.size(); ++i) {
    cuts[1].push_back(at + messages[i].first.size() + 1);
    cuts[2].push_back(at + messages[i].first.size() + 2000);
    at += messages[i].first.size() + messages[i].second.size();
    cuts[1].push_back(at + 1);
    cuts[2].push_back(at - 1);
  }
  for (std::vector<std::size_t>& cut : cuts) {
    std::sort(cut.begin(), cut.end());
    std::vector<std::string> pieces;
    for (std::size_t k = 0; k < cut.size(); ++k) {
      const std::size_t end = k + 1 < cut.size() ? cut[k + 1] : stream.size();
      if (cut[k] < end) pieces.push_back(stream.substr(cut[k], end - cut[k]));
    }

    struct Run {
      std::vector<RecordingApplication::Seen> seen;
      std::size_t blocks;
    };
    const auto run = [&](bool keep_up) {
      RecordingApplication application(!keep_up);
      processor_ = std::make_unique<processor2>(0x2a, nullptr, nullptr, 1);
      processor_->set_application(&application);
      const std::size_t before = Blocks();
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        processor_->push_data(pieces[i].data(), pieces[i].data() + pieces[i].size());
        // Held: until the framing thread is in its first call, then never.
        if (keep_up || !application.Entered()) {
          EXPECT_TRUE(platform::testing::WaitUntil(
              [&] { return !processor_->busy() || (!keep_up && application.Entered()); }));
        }
      }
      application.LetGo();
      EXPECT_TRUE(platform::testing::WaitUntil([&] { return !processor_->busy(); }));
      processor_.reset();
      // Ids count on across processors: from the run's first.
      std::vector<RecordingApplication::Seen> seen = application.seen();
      const std::uint32_t first = seen.empty() ? 0 : seen.front().id;
      for (auto& s : seen) s.id -= first;
      return Run{seen, Blocks() - before};
    };
    const Run kept_up = run(true);
    const Run held = run(false);

    std::size_t blocks = 0;
    for (const std::string& p : pieces)
      blocks += (p.size() + processor2::kBlockSize - 1) / processor2::kBlockSize;
    EXPECT_EQ(kept_up.blocks, blocks);
    EXPECT_EQ(held.blocks, blocks);
    EXPECT_TRUE(kept_up.seen == held.seen);

    // Every message in order: a skipped one on each block that carried it,
    // its body growing to the whole, a processed one once, whole.
    std::size_t next = 0;
    for (const auto& [header, body] : messages) {
      const bool skipped = header.find("mp2t") != std::string::npos;
      std::string last;
      do {
        ASSERT_LT(next, kept_up.seen.size());
        const RecordingApplication::Seen& s = kept_up.seen[next++];
        EXPECT_EQ(s.header, header);
        EXPECT_EQ(s.skipped, skipped);
        EXPECT_EQ(body.compare(0, s.body.size(), s.body), 0);
        EXPECT_GE(s.body.size(), last.size());
        last = s.body;
        EXPECT_EQ(s.complete, s.body.size() == body.size());
      } while (last.size() < body.size());
      EXPECT_EQ(last, body);
    }
    EXPECT_EQ(next, kept_up.seen.size());
  }
}

// The body blocks of a large body stay in the buffers they were queued in,
// which the message keeps alive after the processor is gone; a small body
// is copied into its memory store, as are the bytes that came with the
// header (through the framer) and those behind a block the body cannot take
// whole (the next message's first bytes came with them).
TEST_F(Processor2Test, LargeBodiesKeepTheirBlocksAndOutliveTheProcessor) {
  class KeepingApplication : public application_process2 {
   public:
    void handle(std::shared_ptr<async_request>) override {}
    void handle_processed(std::shared_ptr<async_request>) override {}
    void handle_async(std::shared_ptr<async_request>) override {}
    void handle_processed_async(std::shared_ptr<async_request> request) override {
      std::lock_guard lock(mutex);
      kept.push_back(request->message());
    }
    void handle_skipped(std::shared_ptr<async_request>) override {}
    std::mutex mutex;
    std::vector<std::shared_ptr<message>> kept;
  } application;
  std::string stream;
  std::vector<std::string> bodies;
  for (const std::size_t size : {40000u, 16383u, 16384u, 100u}) {
    std::string body;
    for (std::size_t n = 0; n < size; ++n) body += static_cast<char>('a' + (n * 11 + size) % 26);
    bodies.push_back(body);
    stream += "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + body;
  }
  // The last block of the third body runs into the fourth response.
  processor_ = std::make_unique<processor2>(0x2a, nullptr, nullptr, 1);
  processor_->set_application(&application);
  const std::size_t third_end = stream.find("HTTP/1.1", stream.size() - 200);
  for (std::size_t at = 0; at < stream.size();) {
    std::size_t size = std::min<std::size_t>(1460, stream.size() - at);
    if (at < third_end && at + size > third_end) size = third_end + 5 - at;
    processor_->push_data(stream.data() + at, stream.data() + at + size);
    at += size;
  }
  processor_->push_data("G", "G" + 1);
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return !processor_->busy(); }));
  processor_.reset();
  std::lock_guard lock(application.mutex);
  ASSERT_EQ(application.kept.size(), bodies.size());
  const bool shared[] = {true, false, true, false};
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE(i);
    message& m = *application.kept[i];
    EXPECT_TRUE(m.complete());
    EXPECT_EQ(http::testing::Body(m), bodies[i]);
    // Read out as the transmitter reads it, the body in pieces of 4096.
    std::vector<char> whole;
    m.read_out(nullptr, whole);
    EXPECT_EQ(Str(whole), Str(m.header_text()) + bodies[i]);
    auto* store = dynamic_cast<segmented_store*>(&m.body());
    EXPECT_EQ(store != nullptr, shared[i]);
    if (store) {
      EXPECT_GT(store->segments(), 0u);
    }
    EXPECT_EQ(dynamic_cast<web::io_property&>(m.body()).kind(), web::io_property::kMemory);
  }
}

// Large bodies (kept in their buffers), skipped and processed, in pieces of
// a capture and in pieces that end just past or short of a message: with
// the block log of level 500 or without it (when the blocks that only
// extend a body go into it together), framing thread held or not, the
// application gets the same calls with the same bytes.
TEST_F(Processor2Test, LargeBodiesReachTheApplicationTheSameWithOrWithoutTheBlockLog) {
  std::string stream;
  std::vector<std::size_t> ends;
  for (int i = 0; i < 4; ++i) {
    const bool skipped = i % 2 == 0;
    std::string body;
    for (std::size_t n = 0; n < 20000u + 7000u * i; ++n)
      body += static_cast<char>('a' + (n * 5 + i) % 26);
    stream += std::string("HTTP/1.1 200 OK\r\n") + (skipped ? "Content-Type: video/mp2t\r\n" : "") +
              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ends.push_back(stream.size());
  }
  std::vector<std::vector<std::string>> cuts(2);
  for (std::size_t at = 0; at < stream.size(); at += 1460)
    cuts[0].push_back(stream.substr(at, 1460));
  for (std::size_t at = 0, k = 0; at < stream.size(); ++k) {
    // Pieces of 3000 bytes, each message's last one a byte past its end.
    std::size_t end = std::min(stream.size(), at + 3000);
    for (const std::size_t e : ends) {
      if (at < e && end > e + 1) end = e + 1;
    }
    cuts[1].push_back(stream.substr(at, end - at));
    at = end;
  }
  const auto run = [&](const std::vector<std::string>& pieces, bool keep_up, int level) {
    http_log().set_level(level);
    RecordingApplication application(!keep_up);
    processor_ = std::make_unique<processor2>(0x2a, nullptr, nullptr, 1);
    processor_->set_application(&application);
    for (const std::string& p : pieces) {
      processor_->push_data(p.data(), p.data() + p.size());
      if (keep_up || !application.Entered()) {
        EXPECT_TRUE(platform::testing::WaitUntil(
            [&] { return !processor_->busy() || (!keep_up && application.Entered()); }));
      }
    }
    application.LetGo();
    EXPECT_TRUE(platform::testing::WaitUntil([&] { return !processor_->busy(); }));
    processor_.reset();
    http_log().set_level(logging::priority::debug);
    std::vector<RecordingApplication::Seen> seen = application.seen();
    const std::uint32_t first = seen.empty() ? 0 : seen.front().id;
    for (auto& s : seen) s.id -= first;
    return seen;
  };
  for (const auto& pieces : cuts) {
    const auto logged = run(pieces, true, logging::priority::debug);
    // Both processed messages came whole, once.
    std::size_t whole = 0;
    for (const auto& s : logged) whole += !s.skipped && s.complete;
    EXPECT_EQ(whole, 2u);
    EXPECT_TRUE(run(pieces, false, logging::priority::debug) == logged);
    EXPECT_TRUE(run(pieces, true, logging::priority::error) == logged);
    EXPECT_TRUE(run(pieces, false, logging::priority::error) == logged);
  }
}

TEST_F(Processor2Test, IdleTimeCountsFromTheLastBlock) {
  std::atomic<std::int64_t> now{5'000'000'000};
  processor_ = std::make_unique<processor2>(1, nullptr, nullptr, 1, [&] { return now.load(); });
  processor_->set_application(&application_);
  EXPECT_EQ(processor_->idle_time(), 0);
  now += 7'000'000;
  EXPECT_EQ(processor_->idle_time(), 7);
  Push("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(processor_->idle_time(), 0);
  now += 1'500'000;
  EXPECT_EQ(processor_->idle_time(), 1);
  EXPECT_EQ(processor_->protocol(), 1u);
  EXPECT_EQ(processor_->connection_key(), 1u);
}

}  // namespace
}  // namespace http
