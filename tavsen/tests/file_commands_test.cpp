// Commands 35, 36 and 38 through real command-port connections, and the
// service library's buffers for them.
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

#include "tavsen/tests/file_commands_fixture.h"
#include "velta/qvcomm/qvcomm.h"
#include "velta/qvcomm/qvcomm_utils.h"
#include "velta/qvcomm/tests/golden_request.h"

namespace tavsen {
namespace {

namespace k = platform::kernel;
using testing::FileCommandsTest;
using testing::HresultOf;
using testing::Pack;
using testing::ServiceThread;
using testing::U32;
using testing::U64;

// Multiplying by 7 alone would repeat every 256 bytes, so the number of the 256-byte block is
// mixed in: byte 0 is 0 but byte 0x100 is 1. A read from the wrong block therefore shows up in the
// comparison.
std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 7) ^ (i >> 8));
  return bytes;
}

// Command 35's payload: 8 bytes unread, the handle (u64, or u32 and 4 bytes
// of padding), the file offset.
std::vector<uint8_t> ReadPayload(ULONG64 handle, ULONG64 offset) {
  // Three 8-byte fields make 24 bytes, with the handle at 8 and the offset at 16.
  return Pack(ULONG64{0}, handle, offset);
}

// A read returns what the file holds from the offset on, up to the output's length. It is cut
// short at the end of the file and fails only when it starts there or beyond.
TEST_F(FileCommandsTest, Command35ReadsTheRangeUpToTheEnd) {
  const auto data = Pattern(0x20000);
  WriteHostFile(L"C:\\data.bin", data);
  WriteHostFile(L"C:\\empty.bin", {});
  WriteHostFile(L"C:\\alone.bin", data);
  ServiceThread& t = Thread(StartService());
  ASSERT_EQ(t.ConnectCommand(), S_OK);
  const ULONG64 file = Value(OpenHandle(t, u"C:\\data.bin"));
  // Opened for its attributes only, and shared with nobody: still readable.
  const ULONG64 attributesOnly = Value(OpenHandle(t, u"C:\\alone.bin", k::FILE_READ_ATTRIBUTES, 0));
  const ULONG64 empty = Value(OpenHandle(t, u"C:\\empty.bin"));
  // data.bin is 0x20000 bytes long. Reading 0x100 bytes at 0x1FFF0 runs past that, so only 0x10
  // come back with success, while a start at exactly 0x20000 is already the end of file.
  struct Case {
    const char* what;
    ULONG64 handle;
    ULONG64 offset;
    DWORD output;
    NTSTATUS expected;
    ULONG returned;
  } cases[] = {
      {"inside a block", file, 0x12345, 0x100, STATUS_SUCCESS, 0x100},
      {"from the start", file, 0, 16, STATUS_SUCCESS, 16},
      {"across the end", file, 0x1FFF0, 0x100, STATUS_SUCCESS, 0x10},
      {"attributes-only open", attributesOnly, 0x12345, 0x100, STATUS_SUCCESS, 0x100},
      {"at the end", file, 0x20000, 0x100, STATUS_END_OF_FILE, 0},
      {"past the end", file, 0x30000, 0x100, STATUS_END_OF_FILE, 0},
      {"empty file", empty, 0, 0x100, STATUS_END_OF_FILE, 0},
      {"bad handle", 0x7770, 0, 0x100, STATUS_INVALID_HANDLE, 0},
      {"no output", file, 0, 0, STATUS_INVALID_USER_BUFFER, 0},
  };
  for (const Case& c : cases) {
    const auto r = t.Send(35, ReadPayload(c.handle, c.offset), c.output);
    EXPECT_EQ(r.hr, HresultOf(c.expected)) << c.what;
    EXPECT_EQ(r.returned, c.returned) << c.what;
    // The expected bytes are cut out only for successful reads. For the failing ones the offset
    // can lie beyond the data, where the iterators would be invalid.
    if (c.expected == STATUS_SUCCESS) {
      const std::vector<uint8_t> expected(data.begin() + static_cast<long>(c.offset),
                                          data.begin() + static_cast<long>(c.offset + c.returned));
      EXPECT_EQ(std::vector<uint8_t>(r.output.begin(), r.output.begin() + c.returned), expected)
          << c.what;
    }
  }
  // One byte less than the 24 that the command needs.
  EXPECT_EQ(t.Send(35, std::vector<uint8_t>(23, 0), 16).hr, HresultOf(STATUS_INFO_LENGTH_MISMATCH));
  // An output of length 0 answers at once, without looking at the handle.
  alignas(8) uint8_t out[8];
  ULONG returned = 0;
  const auto payload = ReadPayload(0x7770, 0);
  // Called directly, not through the port, where an output of length 0 is refused with
  // STATUS_INVALID_USER_BUFFER as in the table above. The handle is the unknown one, so success
  // proves that it was not looked up.
  EXPECT_EQ(TavsenCmdReadFileData(payload.data(), 24, out, 0, &returned), STATUS_SUCCESS);
  EXPECT_EQ(returned, 0u);
  // Four cases in the table read data successfully. The check is a lower bound, so other uses of
  // the reader do not upset it.
  EXPECT_GE(TavsenFileDataReadStatisticsRead().uses, 4u);
}

TEST_F(FileCommandsTest, Command36AnswersSizeTimesAndAttributes) {
  WriteHostFile(L"C:\\info.bin", Pattern(1000));
  ServiceThread& t = Thread(StartService());
  ASSERT_EQ(t.ConnectCommand(), S_OK);
  k::PFILE_OBJECT file = nullptr;
  // Opened for attributes only and shared with nobody, which must be enough for this command. The
  // file object is kept too, for asking the file system the same question below.
  const ULONG64 handle = Value(OpenHandle(t, u"C:\\info.bin", k::FILE_READ_ATTRIBUTES, 0, &file));
  const auto r = t.Send(36, Pack(ULONG64{0}, handle), 48);
  ASSERT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.returned, 48u);
  k::FILE_BASIC_INFORMATION basic{};
  // The expected times and attributes come from the file object itself, so the test does not
  // depend on when the file was written.
  ASSERT_EQ(k::FltQueryInformationFile(nullptr, file, &basic, sizeof basic, k::FileBasicInformation,
                                       nullptr),
            STATUS_SUCCESS);
  // The answer's layout: the size at 0, four 8-byte times from 8 to 39 and the attributes at 40.
  // In the failing cases below, a 40-byte output would hold the size and the times but not the
  // attributes.
  EXPECT_EQ(U64(r.output, 0), 1000u);
  EXPECT_EQ(U64(r.output, 8), static_cast<ULONG64>(basic.CreationTime.QuadPart));
  EXPECT_EQ(U64(r.output, 16), static_cast<ULONG64>(basic.LastAccessTime.QuadPart));
  EXPECT_EQ(U64(r.output, 24), static_cast<ULONG64>(basic.LastWriteTime.QuadPart));
  EXPECT_EQ(U64(r.output, 32), static_cast<ULONG64>(basic.ChangeTime.QuadPart));
  EXPECT_EQ(U32(r.output, 40), basic.FileAttributes);

  // The short payload is 12 bytes: 8 unread and a 4-byte handle. That is the form a 32-bit service
  // sends, and it is refused here because this service is 64-bit.
  struct Case {
    const char* what;
    std::vector<uint8_t> payload;
    DWORD output;
    NTSTATUS expected;
  } cases[] = {
      {"no output", Pack(ULONG64{0}, handle), 0, STATUS_INVALID_USER_BUFFER},
      {"40-byte output", Pack(ULONG64{0}, handle), 40, STATUS_BUFFER_TOO_SMALL},
      {"short payload", Pack(ULONG64{0}, ULONG{0}), 48, STATUS_INFO_LENGTH_MISMATCH},
      {"bad handle", Pack(ULONG64{0}, ULONG64{0x7770}), 48, STATUS_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    const auto failed = t.Send(36, c.payload, c.output);
    EXPECT_EQ(failed.hr, HresultOf(c.expected)) << c.what;
    EXPECT_EQ(failed.returned, 0u) << c.what;
  }
}

// Both data commands refuse a file on a network volume. The handle stays the same throughout, and
// only the volume's flag changes.
TEST_F(FileCommandsTest, NetworkVolumesAreNotServed) {
  WriteHostFile(L"C:\\remote.bin", Pattern(64));
  ServiceThread& t = Thread(StartService());
  ASSERT_EQ(t.ConnectCommand(), S_OK);
  k::PFILE_OBJECT file = nullptr;
  const ULONG64 handle = Value(OpenHandle(t, u"C:\\remote.bin", k::GENERIC_READ, 7, &file));
  // The volume's context marked as a network file system's.
  TavsenInstanceContext* volume = InstanceOf(file);
  const LONG flags = volume->flags;
  // Adds the network bit and keeps the others. The old value is saved first because the context
  // belongs to the driver and must be put back.
  volume->flags = flags | static_cast<LONG>(kInstanceNetwork);
  EXPECT_EQ(t.Send(35, ReadPayload(handle, 0), 16).hr, HresultOf(STATUS_NOT_SUPPORTED));
  EXPECT_EQ(t.Send(36, Pack(ULONG64{0}, handle), 48).hr, HresultOf(STATUS_NOT_SUPPORTED));
  volume->flags = flags;
  // The same handle works again once the flag is restored, so the refusal came from the flag and
  // not from the handle.
  EXPECT_EQ(t.Send(35, ReadPayload(handle, 0), 16).hr, S_OK);
}

// Command 38's open record and name.
std::vector<uint8_t> OpenPayload(const std::u16string& name, ULONG access, ULONG share, ULONG flags,
                                 ULONG options = k::FILE_NON_DIRECTORY_FILE) {
  // Six 32-bit fields make a 24-byte record: access at 4, share at 8, options at 12, flags at 16
  // and the name's length at 20. The length is in bytes, two for each character, and the name
  // follows at 24 without a terminator.
  auto p = Pack(ULONG{0}, access, share, options, flags, static_cast<ULONG>(name.size() * 2));
  const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
  p.insert(p.end(), bytes, bytes + name.size() * 2);
  return p;
}

// Each payload is wrong in a chosen way, and the status tells which check caught it. Every failure
// must also return no bytes.
TEST_F(FileCommandsTest, Command38ChecksTheRecordInOrder) {
  WriteHostFile(L"C:\\named.txt", {1});
  ServiceThread& t = Thread(StartService());
  ASSERT_EQ(t.ConnectCommand(), S_OK);
  const std::u16string name = u"\\??\\C:\\named.txt";
  // Makes the stated name length and the real payload size independent: the length at offset 20 is
  // overwritten, then the payload is cut or padded to the size asked.
  auto withLength = [&](ULONG length, size_t payloadSize) {
    auto p = OpenPayload(name, k::GENERIC_READ, 7, 0);
    std::memcpy(p.data() + 20, &length, 4);
    p.resize(payloadSize, 'a');
    return p;
  };
  auto nulFirst = OpenPayload(name, k::GENERIC_READ, 7, 0);
  // Bytes 24 and 25 are the first character of the name, directly after the record.
  nulFirst[24] = nulFirst[25] = 0;
  // The 27-byte payload could hold its 2-byte name, since 24 + 2 is 26, so it fails on the minimum
  // size. Length 100 with 98 bytes present fails on the bounds. Length 65535 fails on the bounds
  // when the payload is short and as a name when it is complete, which shows that the bounds are
  // checked first.
  struct Case {
    const char* what;
    std::vector<uint8_t> payload;
    DWORD output;
    NTSTATUS expected;
  } cases[] = {
      {"no output", OpenPayload(name, k::GENERIC_READ, 7, 0), 0, STATUS_INVALID_USER_BUFFER},
      {"output below the handle size", OpenPayload(name, k::GENERIC_READ, 7, 0), 4,
       STATUS_BUFFER_TOO_SMALL},
      {"no payload", {}, 8, STATUS_INVALID_USER_BUFFER},
      {"27 bytes", withLength(2, 27), 8, STATUS_INFO_LENGTH_MISMATCH},
      {"name beyond the payload", withLength(100, 24 + 98), 8, STATUS_INVALID_BUFFER_SIZE},
      {"65535 with a short payload", withLength(65535, 24 + 1000), 8, STATUS_INVALID_BUFFER_SIZE},
      {"65535 with the whole name", withLength(65535, 24 + 65535), 8, STATUS_OBJECT_NAME_INVALID},
      {"name length 0", withLength(0, 24 + 32), 8, STATUS_OBJECT_NAME_INVALID},
      {"first character 0", nulFirst, 8, STATUS_OBJECT_NAME_INVALID},
      {"open flag 0x4", OpenPayload(name, k::GENERIC_READ, 7, 0x4), 8, STATUS_INVALID_PARAMETER},
      {"open flag 0x10000000", OpenPayload(name, k::GENERIC_READ, 7, 0x10000000), 8,
       STATUS_INVALID_PARAMETER},
      {"no such file", OpenPayload(u"\\??\\C:\\absent.txt", k::GENERIC_READ, 7, 0), 8,
       STATUS_OBJECT_NAME_NOT_FOUND},
  };
  for (const Case& c : cases) {
    const auto r = t.Send(38, c.payload, c.output);
    EXPECT_EQ(r.hr, HresultOf(c.expected)) << c.what;
    EXPECT_EQ(r.returned, 0u) << c.what;
  }
}

// Runs once for a 64-bit and once for a 32-bit service. The handle has to be valid in the calling
// process, which is shown by using it in command 36.
TEST_F(FileCommandsTest, Command38HandsTheCallerAHandleOfItsOwn) {
  WriteHostFile(L"C:\\mine.txt", Pattern(321));
  for (bool is32bit : {false, true}) {
    // Each pass has a service and a connection of its own. The first pass's handle is still open
    // during the second, which the share value of 7 permits.
    ServiceThread& t = Thread(StartService(0, is32bit));
    ASSERT_EQ(t.ConnectCommand(), S_OK);
    // Bit 1 is accepted and changes nothing; the name's case does not matter here.
    const auto r =
        t.Send(38, OpenPayload(u"\\??\\C:\\MINE.txt", k::GENERIC_READ, 7, 0x2), is32bit ? 4 : 8);
    ASSERT_EQ(r.hr, S_OK) << is32bit;
    ASSERT_EQ(r.returned, is32bit ? 4u : 8u);
    // A 32-bit caller gets only 4 bytes, so reading 8 would go past what was returned.
    const ULONG64 handle = is32bit ? U32(r.output, 0) : U64(r.output, 0);
    // The driver made this handle, but the test has to close it. The list is worked through in
    // TearDown.
    handles_.push_back(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle)));
    // The handle serves the caller's next commands.
    const auto info = t.Send(
        36, is32bit ? Pack(ULONG64{0}, static_cast<ULONG>(handle)) : Pack(ULONG64{0}, handle), 48);
    ASSERT_EQ(info.hr, S_OK);
    // The size matches the 321 bytes written above, so the handle leads to the file that was
    // named.
    EXPECT_EQ(U64(info.output, 0), 321u);
  }
}

// Each flag is tried on a file where it matters: one that another process holds open, and one that
// only its owner may read. The same open without the flag gives the result to compare with.
TEST_F(FileCommandsTest, Command38SharingAndAccessFlags) {
  WriteHostFile(L"C:\\locked.txt", {1, 2});
  WriteHostFile(L"C:\\private.txt", {3});
  // Removes the rights of group and others. The service runs under its own user id, so it is
  // refused as soon as its rights are checked.
  std::filesystem::permissions(
      platform::fs::ToHostPath(L"C:\\private.txt"),
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ServiceThread& t = Thread(StartService(testing::kServiceUid));
  ASSERT_EQ(t.ConnectCommand(), S_OK);
  // Another process reads locked.txt; the service asks to share it with nobody.
  ServiceThread& other = Thread(StartService());
  OpenHandle(other, u"C:\\locked.txt", k::GENERIC_READ, 7);
  struct Case {
    const char* what;
    const char16_t* name;
    ULONG flags;
    NTSTATUS expected;
  } cases[] = {
      {"open elsewhere, sharing checked", u"\\??\\C:\\locked.txt", 0, STATUS_SHARING_VIOLATION},
      {"open elsewhere, share access ignored", u"\\??\\C:\\locked.txt", 0x80000000, STATUS_SUCCESS},
      {"owner only, no check", u"\\??\\C:\\private.txt", 0, STATUS_SUCCESS},
      {"owner only, the caller's rights checked", u"\\??\\C:\\private.txt", 0x40000000,
       STATUS_ACCESS_DENIED},
      {"create parameters checked", u"\\??\\C:\\private.txt", 0x20000000, STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    // Only locked.txt is asked for without sharing.
    const ULONG share =
        std::u16string_view(c.name).find(u"locked") != std::u16string_view::npos ? 0 : 7;
    // private.txt is asked for with full sharing because handles from earlier cases stay open
    // until TearDown. With a share of 0 the later cases would collide with them.
    const auto r = t.Send(38, OpenPayload(c.name, k::GENERIC_READ, share, c.flags), 8);
    EXPECT_EQ(r.hr, HresultOf(c.expected)) << c.what;
    if (SUCCEEDED(r.hr)) {
      handles_.push_back(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(U64(r.output, 0))));
    }
  }
  // Unknown create options are refused only when the parameters are checked.
  const auto bad =
      OpenPayload(u"\\??\\C:\\private.txt", k::GENERIC_READ, 7, 0x20000000, 0x01000000);
  // The flags are those of the case that succeeded just before; only the create option differs, so
  // the refusal is due to that option.
  EXPECT_EQ(t.Send(38, bad, 8).hr, HresultOf(STATUS_INVALID_PARAMETER));
}

// The service library's own buffers (its golden command table) from a
// 64-bit service, whose handles travel as u64.
TEST_F(FileCommandsTest, TheServiceLibrarysDataFileBuffersAreRead) {
  const auto data = Pattern(0x300);
  WriteHostFile(L"C:\\golden.bin", data);
  ServiceThread& t = Thread(StartService());
  ASSERT_EQ(t.ConnectCommand(), S_OK);
  const ULONG64 handle = Value(OpenHandle(t, u"C:\\golden.bin"));
  auto golden = qvcomm::testing::LoadCommandTable("data_file_commands.txt");
  // Puts this test's handle and offset into the recorded bytes. The payload starts after a 12-byte
  // header, with the handle at 8 and the offset at 16. The query command carries no offset and is
  // shorter than 12 + 24 bytes, so the length check keeps the copy inside the buffer.
  auto withHandle = [&](std::vector<uint8_t> bytes, ULONG64 offset) {
    std::memcpy(bytes.data() + 12 + 8, &handle, 8);
    if (bytes.size() >= 12 + 24) std::memcpy(bytes.data() + 12 + 16, &offset, 8);
    return bytes;
  };
  // The buffer is first built with command 0, then its header is overwritten with the library's
  // own 12 bytes. The command number the driver sees is therefore the recorded one.
  auto send = [&](const std::vector<uint8_t>& bytes, DWORD output) {
    testing::CommandBuffer buffer(0, std::vector<uint8_t>(bytes.begin() + 12, bytes.end()));
    std::memcpy(buffer.bytes(), bytes.data(), 12);
    return t.SendBuffer(buffer, output);
  };
  const auto info = send(withHandle(golden.at("query_data_section_information"), 0), 48);
  ASSERT_EQ(info.hr, S_OK);
  EXPECT_EQ(U64(info.output, 0), 0x300u);
  // 0x40 bytes are asked for at 0x2F0 of a file of 0x300 bytes, so 0x10 come back.
  const auto read = send(withHandle(golden.at("map_data_section"), 0x2F0), 0x40);
  ASSERT_EQ(read.hr, S_OK);
  ASSERT_EQ(read.returned, 0x10u);
  EXPECT_EQ(std::vector<uint8_t>(read.output.begin(), read.output.begin() + 0x10),
            std::vector<uint8_t>(data.begin() + 0x2F0, data.end()));
}

// Every command of the service library that carries a file handle goes out
// in the 64-bit caller layout and reaches the driver with its handle: the
// file-control commands get as far as their answer "not supported" after the
// handle resolved, the data commands answer with the file's data and section
// information, and a handle nobody opened is refused as such.
TEST_F(FileCommandsTest, EveryHandleCommandOfTheServiceLibraryIsAccepted) {
  const auto data = Pattern(0x300);
  WriteHostFile(L"C:\\handles.bin", data);
  ServiceThread& t = Thread(StartService());
  const HANDLE opened = OpenHandle(t, u"C:\\handles.bin");
  ASSERT_NE(opened, nullptr);
  // The handle was put into this service's process, so the library has to connect and send from
  // the same thread. An ASSERT that fails in here leaves only the lambda.
  t.Run([&] {
    QvcommClient* client = nullptr;
    ASSERT_EQ(QvcommInitialize(), S_OK);
    ASSERT_EQ(QvcommConnectCommandPort(&client), S_OK);
    QvcommDataFile record;
    record.tag = kQvcommDataFileTag;
    uint8_t section[48] = {};
    uint8_t bytes[16] = {};
    DWORD length = 0;
    const std::uint64_t offset = 0x100;
    struct Case {
      const char* what;
      // Takes the handle as an argument so that each command can be run twice, with the opened
      // handle and with the unknown one.
      std::function<HRESULT(HANDLE)> call;
      NTSTATUS accepted;
    } cases[] = {
        {"29 set file-control flags",
         [&](HANDLE file) { return QvcommSetFileControlFlags(client, file, 1); },
         STATUS_NOT_SUPPORTED},
        {"30 query file-control flags",
         [&](HANDLE file) {
           std::uint64_t flags = 0;
           return QvcommQueryFileControlFlags(client, file, &flags, nullptr);
         },
         STATUS_NOT_SUPPORTED},
        {"31 remove file-control flags",
         [&](HANDLE file) { return QvcommRemoveFileControlFlags(client, file); },
         STATUS_NOT_SUPPORTED},
        {"35 read file data",
         [&](HANDLE file) {
           record.file = file;
           return QvcommMapDataSection(client, &record, &offset, sizeof bytes, bytes, &length);
         },
         STATUS_SUCCESS},
        {"36 query file information",
         [&](HANDLE file) {
           record.file = file;
           return QvcommQueryDataSectionInformation(client, &record, section, sizeof section,
                                                    &length);
         },
         STATUS_SUCCESS},
    };
    const HANDLE unknown = reinterpret_cast<HANDLE>(uintptr_t{0x7770});
    for (const Case& c : cases) {
      EXPECT_EQ(c.call(opened), HresultOf(c.accepted)) << c.what;
      // The file-control commands answer "not supported" to a good handle and "invalid handle" to
      // this one. The difference shows that the handle is resolved before that answer is given.
      EXPECT_EQ(c.call(unknown), HresultOf(STATUS_INVALID_HANDLE)) << c.what;
    }
    // What the driver answered: the bytes at 0x100, the file's size, and the
    // end of the data.
    record.file = opened;
    // record.file was set back to the opened handle because the last call in the loop left the
    // unknown one in it.
    ASSERT_EQ(QvcommMapDataSection(client, &record, &offset, sizeof bytes, bytes, &length), S_OK);
    EXPECT_EQ(length, sizeof bytes);
    EXPECT_EQ(std::memcmp(bytes, data.data() + 0x100, sizeof bytes), 0);
    ASSERT_EQ(QvcommQueryDataSectionInformation(client, &record, section, sizeof section, &length),
              S_OK);
    EXPECT_EQ(length, 48u);
    EXPECT_EQ(U64(std::vector<uint8_t>(section, section + 48), 0), 0x300u);
    // The offset equals the file's size, the first position with nothing left to read.
    const std::uint64_t end = 0x300;
    EXPECT_EQ(QvcommMapDataSection(client, &record, &end, sizeof bytes, bytes, &length),
              HresultOf(STATUS_END_OF_FILE));
    record.tag = 0;
    // Disconnects before the library is shut down, the reverse of the order at the start.
    EXPECT_EQ(QvcommDisconnect(client), S_OK);
    EXPECT_EQ(QvcommUninitialize(), S_OK);
  });
}

}  // namespace
}  // namespace tavsen
