/*
 * Feeds archives built in memory, some of them damaged, to the reader, and parses or extracts
 * again what the writer produces. The class is given Windows paths such as C:\out\x, while
 * std::filesystem looks at the same files on the host through drive_c() and out(). Expected errors
 * are compared as whole texts, including the source number that tells which step failed, so a
 * changed number in the archive code has to be changed here too. Writers stand in an inner scope,
 * because an archive is complete only after the destructor has run. Loops that extract several
 * times clear the output folder first, so no case can pass on files of the one before.
 */
#include "tool/zip/minizipper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/fs/attributes.h"
#include "tool/system/error.h"
#include "tool/zip/tests/zip_bytes.h"
#include "tool/zip/tests/zip_fixture.h"

namespace zip {
namespace {

namespace fs = std::filesystem;
using testing::BuildArchive;
using testing::DosDate;
using testing::DosTime;
using testing::Entry;
using testing::FolderContents;
using testing::kDeflated;
using testing::kInvalidNameText;
using testing::kNothing;
using testing::kStored;
using testing::RaisedText;
using testing::ReadAll;
using testing::ScopedTimeZone;
using testing::SetWriteTime;
using testing::TreeBelow;
using testing::WriteAll;

class MinizipperTest : public testing::ZipFixture {};

// The code is printed modulo 2^32: -1 becomes 4294967295 and -103 becomes 4294967296 - 103 =
// 4294967193. With an empty description the text ends right after the code, without the comma.
TEST(CompressError, TextNamesSourceLineAndTheCodeAsUnsigned) {
  struct Case {
    std::int32_t code;
    std::int32_t line;
    const char* description;
    const char* text;
  };
  const Case cases[] = {
      {-1, 227, "unable to open zip archive",
       "minizip error occured at source tool/zip/minizipper(227): code=4294967295, unable to open "
       "zip archive"},
      {-103, 243, "unable to get zip global info",
       "minizip error occured at source tool/zip/minizipper(243): code=4294967193, unable to get "
       "zip global info"},
      {0, 7, "", "minizip error occured at source tool/zip/minizipper(7): code=0"},
  };
  for (const Case& c : cases) {
    try {
      // The function is declared [[noreturn]], so no check for a missing exception is needed after
      // it.
      throw_compress_error(c.code, "tool/zip/minizipper", c.line, c.description);
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), c.text);
      // The handler takes the base class, as general callers do; the cast to a reference throws
      // std::bad_cast if the object is not a compress_error.
      const auto& zip_error = dynamic_cast<const compress_error&>(error);
      EXPECT_EQ(zip_error.code(), c.code);
      EXPECT_EQ(zip_error.line(), c.line);
      EXPECT_EQ(zip_error.file(), "tool/zip/minizipper");
    }
  }
}

// The allowed names are near misses of the refused ones: CONSOLE only begins with a device name,
// COM0 is outside 1 to 9, LPT10 has a digit too many, and "a..b" and "...x" merely contain dots.
// The refused ones show that case does not matter and that the part before the first dot decides,
// as in "aux.tar.gz". The character 0x7f counts as a control character.
TEST(EntryNames, DevicesStreamsControlCharactersAndDotNamesAreRefused) {
  struct Case {
    const wchar_t* name;
    bool allowed;
  };
  const Case cases[] = {
      {L"report.txt", true},  {L"noext", true},
      {L"a..b", true},        {L"...x", true},
      {L"CONSOLE.txt", true}, {L"COM0", true},
      {L"LPT10", true},       {L"\u00c4rger.txt", true},
      {L"", false},           {L".", false},
      {L"..", false},         {L"a:b", false},
      {L"x\x01y", false},     {L"tab\tname", false},
      {L"del\x7f", false},    {L"CON", false},
      {L"con.txt", false},    {L"Nul", false},
      {L"aux.tar.gz", false}, {L"PRN", false},
      {L"COM1", false},       {L"com9.log", false},
      {L"LPT1", false},       {L"lpt9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_allowed_entry_name(c.name), c.allowed) << platform::WideToUtf8(c.name);
  }
}

TEST_F(MinizipperTest, AFileThatIsNoArchiveOrIsMissingFailsAtOpen) {
  WriteAll(drive_c() / "in" / "text.zip", "this is not a zip archive at all");
  // A missing file and a file of another format give the same error, so a caller cannot tell them
  // apart by its text.
  for (const wchar_t* path : {L"C:\\in\\text.zip", L"C:\\in\\missing.zip"}) {
    EXPECT_EQ(
        RaisedText([&] { minizipper archive(path); }),
        "minizip error occured at source tool/zip/minizipper(227): code=4294967295, unable to "
        "open zip archive");
  }
}

// The order of the entries matters: b/x.txt comes after a/x.txt and so decides the content of
// x.txt. "../../escape.txt" keeps just its last part and lands in the destination like any other
// file.
TEST_F(MinizipperTest, EntriesLandInTheDestinationUnderTheirFileNames) {
  Extract(BuildArchive({
      {"a/x.txt", "first"},
      {"noext", "no extension"},
      {"deep/dir/tool.exe", std::string(10000, 'M'), kDeflated},
      {"b/x.txt", "second"},  // replaces a/x.txt
      {"\xc3\xbc/\xc3\x84rger.txt", "umlaut", kStored, DosDate(2020, 1, 1), 0, 0x800},
      {"../../escape.txt", "kept inside"},
      {"C:stream.txt", "drive dropped"},  // the text before a ':' is a drive, never a stream name
  }));
  const std::map<std::string, std::string> expected = {
      {"x.txt", "second"},
      {"noext", "no extension"},
      {"tool.exe", std::string(10000, 'M')},
      {"\xc3\x84rger.txt", "umlaut"},
      {"escape.txt", "kept inside"},
      {"stream.txt", "drive dropped"},
  };
  EXPECT_EQ(FolderContents(out()), expected);
  // The tree lists folders as well, so this would show "a" or "deep" if the reader had created the
  // archive's folders.
  EXPECT_EQ(TreeBelow(drive_c() / "out"),
            (std::set<std::string>{"x", "x/x.txt", "x/noext", "x/tool.exe", "x/\xc3\x84rger.txt",
                                   "x/escape.txt", "x/stream.txt"}));
}

TEST_F(MinizipperTest, AnEmptyArchiveCreatesTheDestinationAndWritesNothing) {
  Extract(BuildArchive({}));
  ASSERT_TRUE(fs::is_directory(out()));
  EXPECT_TRUE(fs::is_empty(out()));
}

// A ZIP entry stores local time without a zone, so the result depends on the zone set here. In
// Berlin 14:30:10 is 12:30:10 UTC in July (two hours ahead) and 13:30:10 UTC in January (one hour
// ahead). The offset has to be that of the entry's date, not that of the day the test runs. The
// seconds are even because the format counts them in steps of two.
TEST_F(MinizipperTest, EntryTimesAreLocalTimesSetAsUtcCreationAndWriteTimes) {
  ScopedTimeZone zone("Europe/Berlin");
  Extract(BuildArchive({
      {"summer.txt", "s", kStored, DosDate(2024, 7, 15), DosTime(14, 30, 10)},
      {"winter.txt", "w", kStored, DosDate(2024, 1, 15), DosTime(14, 30, 10)},
      {"bad.txt", "b", kStored, static_cast<std::uint16_t>((44 << 9) | (13 << 5) | 1),
       0},  // month 13
  }));
  struct Case {
    const wchar_t* path;
    SYSTEMTIME utc;
  };
  // The third value of each SYSTEMTIME is the day of the week, left at 0 as it plays no part in
  // the conversion.
  for (const Case& c : {Case{L"C:\\out\\x\\summer.txt", {2024, 7, 0, 15, 12, 30, 10, 0}},
                        Case{L"C:\\out\\x\\winter.txt", {2024, 1, 0, 15, 13, 30, 10, 0}}}) {
    platform::fs::FileBasicInfo info;
    ASSERT_EQ(platform::fs::GetFileAttributesEx(c.path, &info), ERROR_SUCCESS);
    EXPECT_EQ(info.last_write_time, platform::SystemTimeToFileTime(c.utc));
    EXPECT_EQ(info.creation_time, platform::SystemTimeToFileTime(c.utc));
  }
  // A date that does not convert leaves the file's own time: that of its
  // writing, after the archive's own.
  platform::fs::FileBasicInfo bad;
  platform::fs::FileBasicInfo archive;
  ASSERT_EQ(platform::fs::GetFileAttributesEx(L"C:\\out\\x\\bad.txt", &bad), ERROR_SUCCESS);
  ASSERT_EQ(platform::fs::GetFileAttributesEx(L"C:\\in\\a.zip", &archive), ERROR_SUCCESS);
  // The archive was written before the extraction began. Equal times are accepted, since both
  // files may be written within one tick of the file clock.
  EXPECT_GE(bad.last_write_time, archive.last_write_time);
}

// Nothing follows the slash in "dir/", so the entry has an empty file name and is refused. The
// extraction stops there: dir/b.txt is not written although its own name is fine.
TEST_F(MinizipperTest, AnExplicitFolderEntryFailsThereWithTheCreateFailure) {
  EXPECT_EQ(RaisedText([&] {
              Extract(BuildArchive({{"a.txt", "a"}, {"dir/", ""}, {"dir/b.txt", "b"}}));
            }),
            kInvalidNameText);
  EXPECT_EQ(FolderContents(out()), (std::map<std::string, std::string>{{"a.txt", "a"}}));
}

// Names the target may not have are refused before anything of the entry is
// written; the entries before them stay.
// Damaged archives fail at the step that meets the damage, with minizip's
// code; the entries before stay.
TEST_F(MinizipperTest, DamagedArchivesFailAtTheirStepWithMinizipsCode) {
  // `printed` is what must appear on standard output during the extraction. Only the unsupported
  // method makes minizip print a line of its own.
  struct Case {
    const char* what;
    std::string archive;
    const char* raised;
    const char* printed;
  };
  const Entry good{"good.txt", "fine"};
  // The unsigned codes read back as minizip's negative ones: 4294967293 is -3, zlib's data error,
  // and 4294967193 is -103, a bad ZIP file. In the last case the archive declares 2 entries but
  // holds 1, so good.txt is extracted and the step to the next entry fails.
  const Case cases[] = {
      {"data that does not inflate",
       BuildArchive(
           {good, {"bad.bin", "\xff\xff\xff\xff", kDeflated, DosDate(2020, 1, 1), 0, 0, true}}),
       "minizip error occured at source tool/zip/minizipper(305): code=4294967293, unable to read "
       "current file",
       ""},
      {"a method other than stored or deflated (14, LZMA)",
       BuildArchive({good, {"lzma.bin", "LZMA", 14}}),
       "minizip error occured at source tool/zip/minizipper(293): code=4294967193, unable to open "
       "current file",
       "error -103 with zipfile in unzOpenCurrentFilePassword\n"},
      {"more entries declared than the directory holds", BuildArchive({good}, 2),
       "minizip error occured at source tool/zip/minizipper(330): code=4294967193, unable to move "
       "to next zipped file",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(drive_c() / "out");
    ::testing::internal::CaptureStdout();
    // The result is kept and compared only after the capture has ended. A failure reported in
    // between would go into the captured output instead of the test log.
    const std::string raised = RaisedText([&] { Extract(c.archive); });
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(raised, c.raised);
    EXPECT_EQ(ReadAll(out() / "good.txt"), "fine");
  }
}

// The check applies to the part after the last slash: "dir/NUL.log" is refused for NUL.log, and
// "folder/" for its empty name. "dir/..." is refused as well, although a name such as "...x" is
// allowed.
TEST_F(MinizipperTest, RefusedNamesFailWithTheCreateFailureBeforeWriting) {
  const char* names[] = {"dir/...", "..",      ".",           "sub/..", "x\x01y.txt", "tab\tname",
                         "CON",     "con.txt", "dir/NUL.log", "LPT1",   "COM9.bin",   "folder/"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    fs::remove_all(drive_c() / "out");
    EXPECT_EQ(RaisedText([&] {
                Extract(BuildArchive({{"first.txt", "1"}, {name, "payload"}, {"last.txt", "3"}}));
              }),
              kInvalidNameText);
    // The destination "x" exists because it is made before the first entry is handled. Neither the
    // refused entry nor last.txt behind it leaves a file.
    EXPECT_EQ(TreeBelow(drive_c() / "out"), (std::set<std::string>{"x", "x/first.txt"}));
  }
}

// The default bound is 10000 entries. The second half tests the edge with a bound of 3: three
// entries pass and four are refused.
TEST_F(MinizipperTest, MoreEntriesThanTheBoundAreRefusedBeforeTheDestinationIsMade) {
  std::vector<Entry> many(20000);
  for (std::size_t i = 0; i < many.size(); ++i) many[i].name = "f" + std::to_string(i);
  EXPECT_EQ(RaisedText([&] { Extract(BuildArchive(many)); }),
            "minizip error occured at source tool/zip/minizipper(247): code=4294967295, too many "
            "entries in zip archive");
  EXPECT_FALSE(fs::exists(out()));

  // A caller's bound: as many entries as it allows pass, one more does not.
  const std::vector<Entry> three = {{"a", "1"}, {"b", "2"}, {"c", "3"}};
  Extract(BuildArchive(three), {3, 1024});
  EXPECT_EQ(FolderContents(out()).size(), 3u);
  std::vector<Entry> four = three;
  four.push_back({"d", "4"});
  fs::remove_all(out());
  // This also accepts classes derived from compress_error, so extraction_limit_error matches.
  EXPECT_THROW(Extract(BuildArchive(four), {3, 1024}), compress_error);
  // The folder was removed just above, so this shows that the refused archive did not create it
  // again.
  EXPECT_FALSE(fs::exists(out()));
}

// Here check_declared_sizes keeps its default of false, so the archive is opened and written until
// the byte count reaches the bound. Files already begun stay behind, cut short.
TEST_F(MinizipperTest, WrittenBytesBeyondTheBoundStopTheExtraction) {
  const std::string bomb(4 << 20, '\0');  // deflates to a few KiB
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::map<std::string, std::size_t> sizes_left;
  };
  // The bound is 1048576 bytes. In the second case a.bin uses 614400 of them, which leaves 434176
  // for b.bin. Both numbers are multiples of 4096 (150 and 106 chunks), so the cut falls exactly
  // on the bound; with other sizes the last file would end up to one chunk earlier.
  const Case cases[] = {
      {"one entry inflating past the bound",
       {{"bomb.bin", bomb, kDeflated}},
       {{"bomb.bin", 1 << 20}}},
      {"the bound is over all entries",
       {{"a.bin", std::string(600 << 10, 'a'), kDeflated},
        {"b.bin", std::string(600 << 10, 'b'), kDeflated}},
       {{"a.bin", 600 << 10}, {"b.bin", (1 << 20) - (600 << 10)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(drive_c() / "out");
    EXPECT_EQ(RaisedText([&] {
                Extract(BuildArchive(c.entries), {10000, 1 << 20});
              }),
              "minizip error occured at source tool/zip/minizipper(310): code=4294967295, zip "
              "archive exceeds the extraction limit");
    // Comparing sizes rather than contents keeps a failure message from printing a megabyte of
    // data.
    std::map<std::string, std::size_t> sizes;
    for (const auto& [name, bytes] : FolderContents(out())) sizes[name] = bytes.size();
    // Up to the bound and not a byte beyond it.
    EXPECT_EQ(sizes, c.sizes_left);
  }
}

// Asked to, the reader adds up the sizes the directory declares and refuses
// an archive over the bound before anything is written.
TEST_F(MinizipperTest, DeclaredSizesBeyondTheBoundRefuseTheArchiveBeforeAnyByte) {
  const std::vector<Entry> entries = {{"a.bin", std::string(600 << 10, 'a'), kDeflated},
                                      {"b.bin", std::string(600 << 10, 'b'), kDeflated}};
  // Each entry of 614400 bytes is below the bound of 1048576, but their sum of 1228800 is not.
  // Only adding up the declared sizes can refuse this archive in advance.
  extraction_limits limits{10000, 1 << 20};
  limits.check_declared_sizes = true;
  try {
    Extract(BuildArchive(entries), limits);
    // Reached only when nothing was raised. An exception of another type passes the handler below
    // and is reported by the test framework.
    ADD_FAILURE() << "extracted";
  } catch (const extraction_limit_error& e) {
    // The text and number are the same as for a bound passed while writing. What tells the two
    // apart is the missing destination folder, checked next.
    EXPECT_STREQ(e.what(),
                 "minizip error occured at source tool/zip/minizipper(310): code=4294967295, zip "
                 "archive exceeds the extraction limit");
  }
  EXPECT_FALSE(fs::exists(out()));

  // 1200 << 10 is 1228800, exactly the declared sum, so a total equal to the bound is still
  // accepted.
  limits.max_bytes = 1200 << 10;
  Extract(BuildArchive(entries), limits);
  EXPECT_EQ(FolderContents(out()).size(), 2u);
}

// A link or a pipe standing where an entry lands is not written through.
TEST_F(MinizipperTest, ALinkOrAPipeAtTheTargetIsNotWrittenThrough) {
  WriteAll(drive_c() / "outside.txt", "untouched");
  fs::create_directories(out());
  fs::create_symlink(drive_c() / "outside.txt", out() / "link.txt");
  ASSERT_EQ(::mkfifo((out() / "pipe.txt").c_str(), 0600), 0);
  // Pipes fail with the error of the file functions, which has a different wording and carries the
  // system's error code. The link is turned down with the same text as a refused name.
  const auto create_failure = [](int code) {
    return "winapi error occured at source tool/zip/minizipper(286): error code " +
           std::to_string(code) + ", unable to create decompressed file";
  };
  struct Case {
    const char* what;
    const char* name;
    bool pipe_has_reader;
    std::string raised;
  };
  // A pipe without a reader does not open for writing (ENXIO); one with a
  // reader opens, and is neither truncated nor written to.
  const Case cases[] = {
      {"a link", "link.txt", false, kInvalidNameText},
      {"a pipe", "dir/pipe.txt", false, create_failure(31)},
      {"a pipe with a reader", "pipe.txt", true, create_failure(87)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The reader must be open before the extraction begins. O_NONBLOCK lets the open return at
    // once, since opening a pipe for reading otherwise waits until a writer comes.
    const int reader =
        c.pipe_has_reader ? ::open((out() / "pipe.txt").c_str(), O_RDONLY | O_NONBLOCK) : -1;
    EXPECT_EQ(RaisedText([&] { Extract(BuildArchive({{c.name, "overwritten"}})); }), c.raised);
    if (reader >= 0) {
      char byte;
      // A result of 0 means the end of the stream. It would be 1 if a byte had arrived, and -1 if
      // a writer still held the pipe open.
      EXPECT_EQ(::read(reader, &byte, 1), 0);  // no writer left, nothing written
      ::close(reader);
    }
  }
  EXPECT_EQ(ReadAll(drive_c() / "outside.txt"), "untouched");
  // The target must stay a link: replacing it with a regular file would leave outside.txt
  // untouched as well, and only this check would notice.
  EXPECT_TRUE(fs::is_symlink(out() / "link.txt"));
  EXPECT_TRUE(fs::is_fifo(out() / "pipe.txt"));
}

// Both files carry the UTC time 12:30:10, one in July and one in January. The writer converts each
// with the offset of its own date, which gives 14:30:10 and 13:30:10 in the entries.
TEST_F(MinizipperTest, WriterStoresAtLevelZeroAndDeflatesAtNine) {
  ScopedTimeZone zone("Europe/Berlin");
  const std::string text(20000, 'z');
  WriteAll(drive_c() / "work" / "dir" / "report.json", text);
  WriteAll(drive_c() / "work" / "noext", "plain");
  SetWriteTime(drive_c() / "work" / "dir" / "report.json", {2024, 7, 0, 15, 12, 30, 10, 0});
  SetWriteTime(drive_c() / "work" / "noext", {2024, 1, 0, 15, 12, 30, 10, 0});
  struct Case {
    int level;
    std::uint16_t method;
  };
  for (const Case& c : {Case{0, kStored}, Case{9, kDeflated}}) {
    SCOPED_TRACE(c.level);
    {
      minizipper archive(L"C:\\out\\a.zip", false, c.level);
      archive.AddFile(L"C:\\work\\dir\\report.json");
      archive.AddFile(L"C:\\work\\noext");
    }
    std::string error;
    const auto entries = testing::ParseArchive(ReadAll(drive_c() / "out" / "a.zip"), &error);
    // ASSERT is needed here, because the lines below index both entries.
    ASSERT_EQ(entries.size(), 2u) << error;
    EXPECT_EQ(entries[0].name, "report.json");
    EXPECT_EQ(entries[0].data, text);
    EXPECT_EQ(entries[0].method, c.method);
    // Bit 0x800 marks a name as UTF-8; it stays off for plain ASCII names.
    EXPECT_EQ(entries[0].flags & 0x800, 0);
    // Local time in the entry: two hours ahead in summer, one in winter.
    EXPECT_EQ(entries[0].dos_date, DosDate(2024, 7, 15));
    EXPECT_EQ(entries[0].dos_time, DosTime(14, 30, 10));
    EXPECT_EQ(entries[1].name, "noext");
    EXPECT_EQ(entries[1].data, "plain");
    EXPECT_EQ(entries[1].dos_date, DosDate(2024, 1, 15));
    EXPECT_EQ(entries[1].dos_time, DosTime(13, 30, 10));
    if (c.level == 0) {
      // A stored entry takes as many bytes as its data, while 20000 equal letters deflate to a
      // small fraction of that.
      EXPECT_EQ(entries[0].compressed_size, text.size());
    } else {
      EXPECT_LT(entries[0].compressed_size, 200u);
    }
  }
}

// An entry added from memory is the entry AddFile makes of a file holding
// the same bytes with the same write time, byte for byte, whatever its size,
// level or name.
TEST_F(MinizipperTest, BytesFromMemoryMakeTheArchiveTheirFileMakes) {
  ScopedTimeZone zone("Europe/Berlin");
  std::string binary;
  for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>((i * 7919) >> 3));
  const SYSTEMTIME written{2024, 7, 0, 15, 12, 30, 10, 0};
  struct Case {
    const char* utf8_name;
    const wchar_t* name;
    std::string data;
    int level;
  };
  // The sizes cover no data at all, a few bytes, and 70000 bytes, which take 18 of the 4096-byte
  // chunks that AddFile reads. Levels 0, 1, 6 and 9 are all used, so both ways of adding must pass
  // the level on alike.
  const Case cases[] = {
      {"graph.json", L"graph.json", std::string(20000, 'z'), 9},
      {"graph.json", L"graph.json", binary, 9},
      {"graph.json", L"graph.json", binary, 0},
      {"graph.json", L"graph.json", binary, 1},
      {"empty.json", L"empty.json", "", 9},
      {"\xc3\x84rger.txt", L"\u00c4rger.txt", "umlaut", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.utf8_name) + " level " + std::to_string(c.level) + " size " +
                 std::to_string(c.data.size()));
    WriteAll(drive_c() / "work" / c.utf8_name, c.data);
    // The time is set after the content, because writing the file would change it again. Both
    // archives must carry the same time, or the comparison of their bytes fails.
    SetWriteTime(drive_c() / "work" / c.utf8_name, written);
    {
      minizipper archive(L"C:\\out\\file.zip", false, c.level);
      archive.AddFile(std::wstring(L"C:\\work\\") + c.name);
    }
    {
      // This is a second archive instead of a second entry in the first, so headers, offsets and
      // the central directory can be compared as well.
      minizipper archive(L"C:\\out\\memory.zip", false, c.level);
      archive.AddBytes(c.name, c.data.data(), c.data.size(),
                       *platform::SystemTimeToFileTime(written));
    }
    const std::string bytes = ReadAll(drive_c() / "out" / "memory.zip");
    EXPECT_EQ(bytes, ReadAll(drive_c() / "out" / "file.zip"));
    std::string error;
    // Equal bytes alone could mean that both archives are wrong in the same way, so one of them is
    // also parsed and checked against the case.
    const auto entries = testing::ParseArchive(bytes, &error);
    ASSERT_EQ(entries.size(), 1u) << error;
    EXPECT_EQ(entries[0].name, c.utf8_name);
    EXPECT_EQ(entries[0].data, c.data);
    EXPECT_EQ(entries[0].dos_time, DosTime(14, 30, 10));
  }
}

TEST_F(MinizipperTest, ANonAsciiNameIsStoredAsUtf8WithItsFlag) {
  WriteAll(drive_c() / "work" / "\xc3\x84rger.txt", "x");
  {
    minizipper archive(L"C:\\out\\a.zip", false, 9);
    archive.AddFile(L"C:\\work\\\u00c4rger.txt");
  }
  std::string error;
  const auto entries = testing::ParseArchive(ReadAll(drive_c() / "out" / "a.zip"), &error);
  ASSERT_EQ(entries.size(), 1u) << error;
  EXPECT_EQ(entries[0].name, "\xc3\x84rger.txt");
  // Without this bit other programs may read the name in an old code page and show wrong letters.
  EXPECT_EQ(entries[0].flags & 0x800, 0x800);
}

// A source is turned down before an entry is begun for it, so a failed AddFile leaves no half
// entry and the writer stays usable. The pipe has no writer: an open that waits for one would hang
// the test instead of raising.
TEST_F(MinizipperTest, SourcesThatAreMissingOrNoRegularFilesRaiseAndTheArchiveStaysValid) {
  WriteAll(drive_c() / "work" / "kept.txt", "kept");
  fs::create_directories(drive_c() / "work" / "folder");
  ASSERT_EQ(::mkfifo((drive_c() / "work" / "pipe").c_str(), 0600), 0);
  {
    minizipper archive(L"C:\\out\\a.zip", false, 9);
    archive.AddFile(L"C:\\work\\kept.txt");
    for (const wchar_t* path : {L"C:\\work\\missing.txt", L"C:\\work\\folder", L"C:\\work\\pipe"}) {
      EXPECT_EQ(RaisedText([&] { archive.AddFile(path); }),
                "minizip error occured at source tool/zip/minizipper(371): code=4294967295, "
                "unable to open source file");
    }
  }
  std::string error;
  // Parsing happens after the writer's scope has ended. One entry in the directory shows that the
  // three failures left no trace.
  const auto entries = testing::ParseArchive(ReadAll(drive_c() / "out" / "a.zip"), &error);
  ASSERT_EQ(entries.size(), 1u) << error;
  EXPECT_EQ(entries[0].name, "kept.txt");
}

TEST_F(MinizipperTest, AnArchiveWithoutEntriesIsAnEndRecordThatReadsBack) {
  { minizipper archive(L"C:\\out\\a.zip", false, 9); }
  const std::string bytes = ReadAll(drive_c() / "out" / "a.zip");
  // An end record without a comment is 22 bytes long: a signature of 4 bytes, then 18 bytes of
  // counts, sizes, offset and comment length, all zero when there are no entries.
  EXPECT_EQ(bytes, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  minizipper archive(L"C:\\out\\a.zip");
  archive.ExtractAll(L"C:\\out\\x");
  EXPECT_TRUE(fs::is_empty(out()));
}

TEST_F(MinizipperTest, AnArchiveThatCannotBeCreatedRaises) {
  // The writer does not create missing parent folders for its archive, unlike ExtractAll, which
  // creates its destination with its parents.
  EXPECT_EQ(RaisedText([] { minizipper archive(L"C:\\missing\\folder\\a.zip", false, 9); }),
            "minizip error occured at source tool/zip/minizipper(352): code=4294967295, unable to "
            "create zip archive");
}

// Runs the whole way round: write, append, extract. No time zone is set, because the writer's
// conversion to local time and the reader's conversion back cancel out.
TEST_F(MinizipperTest, WrittenArchivesExtractToTheSameBytesAndTimes) {
  std::string binary;
  for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>((i * 7919) >> 3));
  WriteAll(drive_c() / "work" / "a.bin", binary);
  WriteAll(drive_c() / "work" / "b.txt", "second");
  // The seconds are even on purpose: an entry stores them in steps of two, so an odd value would
  // not come back unchanged.
  SetWriteTime(drive_c() / "work" / "a.bin", {2023, 5, 0, 6, 7, 8, 10, 0});
  {
    minizipper archive(L"C:\\out\\a.zip", false, 9);
    archive.AddFile(L"C:\\work\\a.bin");
  }
  {
    // With append set to true the existing a.bin entry must survive. With false the archive would
    // be replaced and hold b.txt alone.
    minizipper archive(L"C:\\out\\a.zip", true, 9);  // appended to the archive made above
    archive.AddFile(L"C:\\work\\b.txt");
  }
  minizipper archive(L"C:\\out\\a.zip");
  // The trailing backslash is deliberate: the folder must be the same as without it, the one that
  // out() names.
  archive.ExtractAll(L"C:\\out\\x\\");
  EXPECT_EQ(FolderContents(out()),
            (std::map<std::string, std::string>{{"a.bin", binary}, {"b.txt", "second"}}));
  platform::fs::FileBasicInfo info;
  ASSERT_EQ(platform::fs::GetFileAttributesEx(L"C:\\out\\x\\a.bin", &info), ERROR_SUCCESS);
  EXPECT_EQ(info.last_write_time, platform::SystemTimeToFileTime({2023, 5, 0, 6, 7, 8, 10, 0}));
}

}  // namespace
}  // namespace zip
