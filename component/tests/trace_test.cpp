/*
 * Checks how a TraceStream builds a record in memory obtained from a tracer and gives it back on
 * Flush or at the end of its scope. RecordingTracer keeps the finished records and can refuse a
 * level or a growth, which lets the tests follow a record through formatting, growth and failure.
 * The last two tests put DefaultTracer and PrefixTracer under the stream. Records have to be
 * looked at after the flush, because text still in the stream has not reached the tracer's list.
 */
#include "component/ozu/trace.h"

#include <gtest/gtest.h>

#include <iomanip>

#include "component/tests/recording_tracer.h"

namespace ozu::trace {
namespace {

class TraceStreamTest : public ::testing::Test {
 protected:
  // The fixture holds the reference that new gives and drops it in TearDown, so the records stay
  // readable after a stream has ended.
  void SetUp() override { tracer_ = new testing::RecordingTracer(); }
  void TearDown() override { tracer_->Release(); }

  std::string Record(void (*build)(TraceStream&)) {
    TraceStream s(tracer_, kLevelInfo);
    build(s);
    s.Flush();
    return tracer_->records.empty() ? std::string("<none>") : tracer_->records.back();
  }

  testing::RecordingTracer* tracer_ = nullptr;
};

struct FormatCase {
  const char* expected;
  void (*build)(TraceStream&);
};

TEST_F(TraceStreamTest, FormatsIntegersAsSpecified) {
  // Hex shows negative numbers as two's complement at the width of their type: 8 digits for -5 and
  // 16 for the 64-bit -1. Zero keeps its prefix as 0x0, where a standard stream would print a
  // plain 0.
  const FormatCase cases[] = {
      {"-5", [](TraceStream& s) { s << std::int32_t{-5}; }},
      {"fffffffb", [](TraceStream& s) { s << std::hex << std::int32_t{-5}; }},
      {"0xff", [](TraceStream& s) { s << std::hex << std::showbase << 255u; }},
      {"010", [](TraceStream& s) { s << std::oct << std::showbase << 8u; }},
      {"0x0", [](TraceStream& s) { s << std::hex << std::showbase << 0u; }},
      {"-9223372036854775808", [](TraceStream& s) { s << std::int64_t{INT64_MIN}; }},
      {"ffffffffffffffff", [](TraceStream& s) { s << std::hex << std::int64_t{-1}; }},
      {"****42",
       [](TraceStream& s) {
         s.width(6);
         s.fill('*');
         s << std::right << 42;
       }},
      {"42****",
       [](TraceStream& s) {
         s.width(6);
         s.fill('*');
         s << std::left << 42;
       }},
      {"0x**ff",
       [](TraceStream& s) {
         s.width(6);
         s.fill('*');
         s << std::internal << std::hex << std::showbase << 255;
       }},
      {"7|7",
       [](TraceStream& s) {  // width applies to one item only
         s.width(1);
         s << 7 << "|" << 7;
       }},
      {"(null)", [](TraceStream& s) { s << static_cast<const char*>(nullptr); }},
      {"0x0000abcd-12",
       [](TraceStream& s) {
         // The handle pads with zeros in spite of the '#' fill. Were its hex mode left on, -12
         // would not come out in decimal.
         s.fill('#');
         s << handle(std::uintptr_t{0xabcd}) << -12;  // flags and fill restored
       }},
  };
  for (const auto& c : cases) EXPECT_EQ(Record(c.build), c.expected);
}

TEST_F(TraceStreamTest, SixHundredBytesGrowBufferOnceTo1024) {
  TraceStream s(tracer_, kLevelInfo);
  s << std::string(600, 'x');
  EXPECT_EQ(s.capacity(), 1024u);
  s.Flush();
  // One entry means that the buffer went to 1024 in a single step, not through several smaller
  // ones.
  EXPECT_EQ(tracer_->grow_sizes, std::vector<std::size_t>{1024});
  EXPECT_EQ(tracer_->records.at(0).size(), 600u);
}

TEST_F(TraceStreamTest, RefusedLevelSkipsEverything) {
  // Higher numbers mean more detail, and the debug level lies above this limit. The tracer then
  // gives no record, and insertions and Flush do nothing.
  tracer_->max_level = 300;
  TraceStream s(tracer_, kLevelDebug);
  EXPECT_FALSE(s.IsOpen());
  s << "ignored" << 5;
  s.Flush();
  EXPECT_TRUE(tracer_->records.empty());
  // A null tracer is allowed and behaves like a refused level.
  TraceStream none(nullptr, kLevelInfo);
  none << "nothing";
}

TEST_F(TraceStreamTest, GrowthFailureEmptiesRecordButFlushStillReturnsIt) {
  tracer_->refuse_growth = true;
  TraceStream s(tracer_, kLevelInfo);
  s << "head";
  // When growth is refused the record is emptied, not cut short: "head" is lost as well, and
  // "tail" is ignored although it would fit. The record must still go back to the tracer, hence
  // one empty entry.
  s << std::string(600, 'y');
  s << "tail";
  s.Flush();
  ASSERT_EQ(tracer_->records.size(), 1u);
  EXPECT_EQ(tracer_->records[0], "");
}

TEST(DefaultTracer, ClampsLevelRefusesDisabledAndWritesWithLevel) {
  std::vector<std::pair<std::uint32_t, std::string>> written;
  // The first callback decides whether a level is enabled and the second receives the finished
  // text with its level.
  auto* tracer = new DefaultTracer([](std::uint32_t level) { return level <= 400; },
                                   [&](std::uint32_t level, std::string_view text) {
                                     written.emplace_back(level, std::string(text));
                                   });
  char* record = nullptr;
  EXPECT_EQ(tracer->CreateRecord(kLevelDebug, &record, 16), 0x80000043u);
  // A null output pointer has its own code, distinct from that of a disabled level.
  EXPECT_EQ(tracer->CreateRecord(kLevelInfo, nullptr, 16), 0x8000004Bu);
  {
    // The inner scope ends the stream, which flushes the record before the checks below.
    TraceStream s(tracer, kLevelInfo);
    s << std::string(700, 'z');
  }
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].first, 400u);
  EXPECT_EQ(written[0].second.size(), 700u);
  tracer->Release();
}

TEST(PrefixTracer, PutsPrefixInFrontOfEveryRecord) {
  auto* inner = new testing::RecordingTracer();
  auto* prefixed = new PrefixTracer(inner, "[vxs] ");
  {
    TraceStream s(prefixed, kLevelWarning);
    // Long enough to force growth through the wrapper, which must keep the prefix in place: 6
    // bytes of prefix, 7 of "hello 1" and 600 dots.
    s << "hello " << 1 << std::string(600, '.');
  }
  ASSERT_EQ(inner->records.size(), 1u);
  EXPECT_EQ(inner->records[0].substr(0, 14), "[vxs] hello 1.");
  EXPECT_EQ(inner->records[0].size(), 6u + 7u + 600u);
  // The wrapper goes first, while the tracer it forwards to still has the test's own reference.
  prefixed->Release();
  inner->Release();
}

}  // namespace
}  // namespace ozu::trace
