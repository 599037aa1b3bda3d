// Recordings: a file laid out by hand from the documented format replays
// through OpenTraceW; our writer's files replay in order, compressed or not;
// a file cut short replays its complete blocks; a damaged block ends the
// replay with 1392; the blocks are standard deflate (Python's zlib reads them).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/base/error.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/etw/recording.h"
#include "platform/etw/tdh.h"

namespace platform::etw {
namespace {

// Written by both the hand-laid record and the writer helper. The replay never compares it,
// because Seen has no provider field.
constexpr GUID kProvider{
    0x0e4b2a11, 0x77c3, 0x4d0a, {0x8e, 0x21, 0x41, 0x5a, 0x6b, 0x7c, 0x8d, 0x9e}};

struct Seen {
  USHORT id;
  DWORD pid;
  LONGLONG time;
  std::vector<std::uint8_t> data;
};

// The vector given as logfile.Context comes back here as UserContext. The payload is copied
// because the record's buffer belongs to the trace and is good only for the length of the
// callback.
void OnRecord(EVENT_RECORD* r) {
  auto* seen = static_cast<std::vector<Seen>*>(r->UserContext);
  const auto* d = static_cast<const std::uint8_t*>(r->UserData);
  seen->push_back({r->EventHeader.EventDescriptor.Id, r->EventHeader.ProcessId,
                   r->EventHeader.TimeStamp, std::vector<std::uint8_t>(d, d + r->UserDataLength)});
}

// Replays a file; the ProcessTrace result and what arrived.
ULONG Replay(const std::filesystem::path& path, std::vector<Seen>* seen) {
  // LogFileName is a raw pointer, so this string has to be a named local that lives past
  // OpenTraceW.
  const std::wstring name = path.wstring();
  EVENT_TRACE_LOGFILEW logfile;
  logfile.LogFileName = name.c_str();
  logfile.ProcessTraceMode = PROCESS_TRACE_MODE_EVENT_RECORD;
  logfile.EventRecordCallback = OnRecord;
  logfile.Context = seen;
  TRACEHANDLE h = OpenTraceW(&logfile);
  // A refused open gets a value of its own, so a test that expects 0 or 1392 can't pass without a
  // replay.
  if (h == INVALID_PROCESSTRACE_HANDLE) return 0xFFFFFFFF;
  const ULONG rc = ProcessTrace(&h, 1, nullptr, nullptr);
  CloseTrace(h);
  return rc;
}

// Appends the low `width` bytes of v, least significant first: Put(&out, 104, 2) adds 0x68, 0x00.
// Width must stay at 8 or less, or the shift would reach the full 64 bits.
void Put(std::vector<std::uint8_t>* out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

class RecordingTest : public testing::HostRootTest {
 protected:
  // Event i gets Id i, pid 1000 + i, a timestamp i ticks after the start and a payload filled with
  // i mod 256, so a lost, doubled or swapped record shows up in the replay. The checks are EXPECT
  // because gtest's ASSERT macros can't be used in a function that returns a value.
  std::filesystem::path Write(bool compress, int events, std::size_t payload) {
    const auto path = host_root() / (compress ? "z.etl" : "raw.etl");
    RecordingWriter writer;
    EXPECT_EQ(writer.Open(path, compress, 132000000000000000), 0u);
    for (int i = 0; i < events; ++i) {
      wire::RecordHeader h;
      h.provider = kProvider;
      h.descriptor.Id = static_cast<USHORT>(i);
      h.pid = 1000 + i;
      h.timestamp = 132000000000000000 + i;
      std::vector<std::uint8_t> data(payload, static_cast<std::uint8_t>(i));
      std::span<const std::uint8_t> piece(data);
      EXPECT_EQ(writer.Append(h, std::span(&piece, 1)), 0u);
    }
    // The file is complete only after Close, so the path is handed out after it.
    EXPECT_EQ(writer.Close(), 0u);
    return path;
  }
};

TEST_F(RecordingTest, HandLaidFileReplays) {
  // Header, one stored block of one record, end block.
  std::vector<std::uint8_t> record;
  Put(&record, 104, 2);  // record size
  Put(&record, 0, 2);    // header flags
  Put(&record, 0, 2);    // event property
  Put(&record, 4, 2);    // user data length
  const auto guid = GuidToBytes(kProvider);
  record.insert(record.end(), guid.begin(), guid.end());
  Put(&record, 42, 2);                        // id
  record.insert(record.end(), {3, 0, 4, 0});  // version, channel, level, opcode
  Put(&record, 9, 2);                         // task
  Put(&record, 0, 8);                         // keyword
  Put(&record, 4321, 4);                      // pid
  Put(&record, 8765, 4);                      // tid
  Put(&record, 132000000000000123, 8);
  record.resize(record.size() + 32 + 12, 0);  // activity ids, kernel, user, 0
  record.insert(record.end(), {1, 2, 3, 4});
  // 8 bytes of sizes and flags, 16 of GUID, 32 from id to timestamp, 44 of zeros and 4 of user
  // data make 104, the value put in the first field.
  ASSERT_EQ(record.size(), 104u);

  std::vector<std::uint8_t> file = {'V', 'E', 'T', 'L', 'F', 'I', 'L', 'E'};
  Put(&file, 1, 4);
  Put(&file, 0, 4);
  Put(&file, 132000000000000000, 8);
  Put(&file, 0, 8);
  Put(&file, 0x314B4C42, 4);
  // The raw size and the stored size are equal because this block is not compressed; the record
  // count follows them.
  Put(&file, record.size(), 4);
  Put(&file, record.size(), 4);
  Put(&file, 1, 4);
  file.insert(file.end(), record.begin(), record.end());
  Put(&file, 0x314B4C42, 4);
  // The end block is a 16-byte header like the others: the magic, then zero for raw size, stored
  // size and count.
  file.resize(file.size() + 12, 0);
  const auto path = host_root() / "hand.etl";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the replay opens it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  std::vector<Seen> seen;
  ASSERT_EQ(Replay(path, &seen), 0u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].id, 42);
  EXPECT_EQ(seen[0].pid, 4321u);
  EXPECT_EQ(seen[0].time, 132000000000000123);
  EXPECT_EQ(seen[0].data, (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

// The bool parameter is Write's `compress`, so the same test runs once on raw.etl and once on
// z.etl.
class RecordingRoundTrip : public RecordingTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RecordingRoundTrip, EveryRecordComesBackInOrder) {
  // 3,000 records of 100 bytes: several 64 KiB blocks.
  const auto path = Write(GetParam(), 3000, 100);
  std::vector<Seen> seen;
  ASSERT_EQ(Replay(path, &seen), 0u);
  ASSERT_EQ(seen.size(), 3000u);
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(seen[i].id, static_cast<USHORT>(i));
    ASSERT_EQ(seen[i].pid, 1000u + i);
    // The fill byte wraps at 256: record 300 is a hundred bytes of 44.
    ASSERT_EQ(seen[i].data, std::vector<std::uint8_t>(100, static_cast<std::uint8_t>(i)));
  }
  if (GetParam()) {
    // A record takes 100 bytes besides its payload, so 3,000 of them are 600,000 bytes raw; the
    // compressed file must stay under a quarter of that, 150,000.
    EXPECT_LT(std::filesystem::file_size(path), 3000u * 200 / 4);
  }
}
INSTANTIATE_TEST_SUITE_P(Compression, RecordingRoundTrip, ::testing::Bool());

TEST_F(RecordingTest, FileCutShortReplaysItsCompleteBlocks) {
  const auto path = Write(true, 3000, 100);
  // Count the records of the complete blocks before the cut.
  RecordingReader reader;
  ASSERT_EQ(reader.Open(path), 0u);
  std::vector<wire::RecordView> views;
  ASSERT_EQ(reader.ReadBlock(&views), RecordingReader::Next::kBlock);
  const std::size_t first = views.size();
  const auto size = std::filesystem::file_size(path);
  // Cut inside the second block.
  std::uint8_t head[16];
  std::ifstream in(path, std::ios::binary);
  // The file header is 32 bytes, so the first block's header starts here; its stored size is the
  // third 32-bit field, at offset 8.
  in.seekg(32);
  in.read(reinterpret_cast<char*>(head), 16);
  std::uint32_t stored;
  std::memcpy(&stored, head + 8, 4);
  // Skips the file header and the whole first block, then keeps 20 bytes of the second: its
  // 16-byte header and 4 bytes of data.
  const auto cut = 32 + 16 + stored + 20;
  // resize_file would lengthen a shorter file with zeros instead of cutting it, so the cut must
  // lie inside.
  ASSERT_LT(cut, size);
  std::filesystem::resize_file(path, cut);
  std::vector<Seen> seen;
  EXPECT_EQ(Replay(path, &seen), 0u);
  EXPECT_EQ(seen.size(), first);
}

// All 50 records, 6,000 bytes raw, fit in one block, so each case damages the only block with
// data.
TEST_F(RecordingTest, DamagedBlockEndsTheReplayWith1392) {
  struct Case {
    const char* what;
    std::size_t offset;  // from the start of the first block's header
    std::uint8_t value;
  } cases[] = {
      {"magic", 0, 'X'},
      {"raw size beyond 64 KiB", 6, 0x02},
      {"deflate data", 16 + 10, 0x55},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Written anew for each case, so the damage of the case before is gone.
    const auto path = Write(true, 50, 20);
    {
      // Opening with both in and out keeps the contents, where out alone would empty the file. The
      // inner scope closes it before the replay.
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(32 + c.offset));
      f.put(static_cast<char>(c.value));
    }
    std::vector<Seen> seen;
    EXPECT_EQ(Replay(path, &seen), ERROR_FILE_CORRUPT);
  }
}

TEST_F(RecordingTest, OpenRefusesMissingAndForeignFiles) {
  EVENT_TRACE_LOGFILEW logfile;
  logfile.ProcessTraceMode = PROCESS_TRACE_MODE_EVENT_RECORD;
  const std::wstring missing = (host_root() / "none.etl").wstring();
  logfile.LogFileName = missing.c_str();
  EXPECT_EQ(OpenTraceW(&logfile), INVALID_PROCESSTRACE_HANDLE);
  EXPECT_EQ(platform::GetLastError(), ERROR_FILE_NOT_FOUND);
  const auto foreign = host_root() / "foreign.etl";
  // The text is 51 bytes, more than the 32 of a file header, so the refusal comes from the
  // contents and not from the length.
  std::ofstream(foreign) << "not a recording, but long enough for a header......";
  const std::wstring name = foreign.wstring();
  logfile.LogFileName = name.c_str();
  EXPECT_EQ(OpenTraceW(&logfile), INVALID_PROCESSTRACE_HANDLE);
  EXPECT_EQ(platform::GetLastError(), ERROR_BAD_FORMAT);
}

TEST_F(RecordingTest, BlocksAreStandardZlib) {
  if (std::system("python3 -c 'import zlib' 2>/dev/null") != 0) GTEST_SKIP() << "no python3 zlib";
  const auto path = Write(true, 10, 30);
  // Reads the block header at 32 as four little-endian 32-bit numbers and inflates the data from
  // 48 on. Ten records of 100 + 30 bytes must give 1,300 bytes, the first starting with its size,
  // 130. A failed assert makes python3 exit with a nonzero code, which the test sees.
  const std::string script =
      "import sys,zlib,struct\n"
      "d=open(sys.argv[1],'rb').read()\n"
      "m,raw,stored,n=struct.unpack_from('<4I',d,32)\n"
      "b=zlib.decompress(d[48:48+stored])\n"
      "assert len(b)==raw and n==10 and raw==10*130, (raw,n)\n"
      "assert struct.unpack_from('<H',b,0)[0]==130\n";
  const auto py = host_root() / "check.py";
  std::ofstream(py) << script;
  EXPECT_EQ(std::system(("python3 " + py.string() + " " + path.string()).c_str()), 0);
}

}  // namespace
}  // namespace platform::etw
