/*
 * Feeds pe_reader two small DLLs, intact, damaged at chosen fields, or cut short, and checks what
 * it still reports. Fixture loads the bytes, DirectoryOffset finds a table in them, and Get32 and
 * Put32 follow and alter its fields before a new reader is run on the result. read_headers must
 * return ok before exports, imports, resources or map are used. The damage tests expect the reader
 * to drop the broken entry and keep the rest.
 */
#include "tool/system_audit/ioc/pe_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

namespace {

using system_audit::ioc::pe_reader;
using system_audit::ioc::pe_status;

// A file that cannot be opened gives an empty vector; the tests that check the status of
// read_headers then fail there.
std::vector<std::uint8_t> Fixture(const char* name) {
  std::ifstream in(std::string(TEST_DATA_DIR) + "/pe/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// PE fields are little-endian: 0x12345678 is stored as 78 56 34 12. Writing through at() makes a
// wrong offset throw and not spoil memory.
void Put32(std::vector<std::uint8_t>& bytes, std::uint64_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<std::uint8_t>(value >> (8 * i));
}
std::uint32_t Get32(const std::vector<std::uint8_t>& bytes, std::uint64_t at) {
  std::uint32_t v = 0;
  // Runs from the highest byte down, shifting what it has by eight bits each time, so 78 56 34 12
  // reads as 0x12345678 again.
  for (int i = 3; i >= 0; --i) v = v << 8 | bytes.at(at + i);
  return v;
}

// The file offset of a directory of `bytes`.
std::uint64_t DirectoryOffset(const std::vector<std::uint8_t>& bytes, std::size_t index) {
  // The index is that of the PE data directory: 0 for exports, 2 for resources. The result is an
  // offset into the file layout, fit for Get32 and Put32. A directory that does not map records a
  // failure and gives 0.
  const platform::pe::MemoryImageReader image(bytes);
  pe_reader reader(image, pe_reader::layout::file);
  EXPECT_EQ(reader.read_headers(), pe_status::ok);
  const auto at = reader.map(reader.headers().directories.at(index).rva);
  EXPECT_TRUE(at.has_value());
  return at ? at->offset : 0;
}

// The image as the loader maps it: headers, then each section's file data at
// its address.
std::vector<std::uint8_t> Mapped(const std::vector<std::uint8_t>& file) {
  // Starts from zeros over the full image size, so gaps between sections and memory with no file
  // data read as zero. The section ranges are taken from the headers as they stand, so the input
  // has to be an intact fixture.
  const platform::pe::MemoryImageReader image(file);
  pe_reader reader(image, pe_reader::layout::file);
  EXPECT_EQ(reader.read_headers(), pe_status::ok);
  const auto& h = reader.headers();
  std::vector<std::uint8_t> mapped(h.size_of_image, 0);
  std::memcpy(mapped.data(), file.data(), std::min<std::size_t>(h.size_of_headers, file.size()));
  for (const auto& s : h.sections) {
    // Such a section has no bytes in the file and stays zero. For the others the copy is cut at
    // the end of the image, since the size in the file is rounded up and can exceed the room left.
    if (s.raw_size == 0) continue;
    std::memcpy(mapped.data() + s.virtual_address, file.data() + s.raw_offset,
                std::min<std::size_t>(s.raw_size, mapped.size() - s.virtual_address));
  }
  return mapped;
}

// The same DLL is read once by file offsets and once by addresses, and both must give the same
// exports, imports and number of resources, for 64-bit and 32-bit headers.
TEST(PeReader, AMappedImageReadsAsItsFile) {
  for (const char* name : {"dll64.dll", "dll32.dll"}) {
    SCOPED_TRACE(name);
    const auto file = Fixture(name);
    const auto mapped = Mapped(file);
    const platform::pe::MemoryImageReader file_bytes(file), image_bytes(mapped);
    pe_reader from_file(file_bytes, pe_reader::layout::file);
    pe_reader from_image(image_bytes, pe_reader::layout::image);
    ASSERT_EQ(from_file.read_headers(), pe_status::ok);
    ASSERT_EQ(from_image.read_headers(), pe_status::ok);
    EXPECT_EQ(from_file.headers().pe32, std::string(name) == "dll32.dll");
    const auto a = from_file.exports(), b = from_image.exports();
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->functions.size(), 3u);
    ASSERT_EQ(b->functions.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(a->functions[i].name, b->functions[i].name);
      EXPECT_EQ(a->functions[i].ordinal, b->functions[i].ordinal);
    }
    // The third function is exported by ordinal only, so it is listed with an empty name.
    EXPECT_EQ(b->functions[2].ordinal, 7u);
    EXPECT_EQ(b->functions[2].name, L"");
    const auto ia = from_file.imports(), ib = from_image.imports();
    ASSERT_EQ(ia.size(), 2u);
    ASSERT_EQ(ib.size(), 2u);
    EXPECT_EQ(ib[0].module_name, L"kernel32.dll");
    EXPECT_EQ(ib[0].functions.at(0).name, L"CreateFileW");
    // The two entries differ only in letter case and are neither merged nor rewritten. The second
    // one imports by ordinal, so its number is checked and not a name.
    EXPECT_EQ(ib[1].module_name, L"KERNEL32.dll");
    EXPECT_EQ(ib[1].functions.at(0).ordinal, 12u);
    EXPECT_EQ(from_file.resources().size(), from_image.resources().size());
  }
}

TEST(PeReader, ACountOfFourBillionFunctionsEndsAtItsSection) {
  auto bytes = Fixture("dll64.dll");
  const std::uint64_t exports = DirectoryOffset(bytes, 0);
  Put32(bytes, exports + 20, 0xFFFFFFFFu);  // NumberOfFunctions
  Put32(bytes, exports + 24, 0xFFFFFFFFu);  // NumberOfNames
  const platform::pe::MemoryImageReader image(bytes);
  pe_reader reader(image, pe_reader::layout::file);
  ASSERT_EQ(reader.read_headers(), pe_status::ok);
  const auto read = reader.exports();
  ASSERT_TRUE(read.has_value());
  // The count is passed on as the header states it, while the list itself is bounded by what the
  // section can hold.
  EXPECT_EQ(read->number_of_functions, 0xFFFFFFFFu);
  // The address table runs at most to the end of the export section.
  EXPECT_LE(read->functions.size(), 512u / 4);
  EXPECT_GE(read->functions.size(), 3u);
  EXPECT_EQ(read->functions[0].name, L"Alpha");
}

TEST(PeReader, ASelfReferencingResourceTreeIsReadOnce) {
  auto bytes = Fixture("dll64.dll");
  const std::uint64_t root = DirectoryOffset(bytes, 2);
  // A resource directory has a 16-byte header whose last four bytes are two 16-bit counts, named
  // entries and then numbered ones. With 0 named and 3 numbered the field reads 0x00030000, and
  // the sum is 3.
  const std::uint32_t types = (Get32(bytes, root + 12) & 0xFFFF) + (Get32(bytes, root + 12) >> 16);
  ASSERT_EQ(types, 3u);
  // The first type points back at the root; the second type's name directory
  // at itself; the third type's first name entry at the root again.
  Put32(bytes, root + 16 + 4, 0x80000000u);
  // Entries are eight bytes each and hold their target in the second half. The top bit marks a
  // subdirectory and the rest is an offset from the root, so it is masked off before use. This is
  // the second type's entry; 0x80000000 alone means the root.
  const std::uint32_t names = Get32(bytes, root + 16 + 8 + 4) & 0x7FFFFFFFu;
  Put32(bytes, root + names + 16 + 4, 0x80000000u | names);
  const std::uint32_t third = Get32(bytes, root + 16 + 16 + 4) & 0x7FFFFFFFu;
  const std::uint32_t languages = Get32(bytes, root + third + 16 + 4) & 0x7FFFFFFFu;
  // A language entry naming a directory instead of data.
  Put32(bytes, root + languages + 16 + 4, 0x80000000u);
  const platform::pe::MemoryImageReader image(bytes);
  pe_reader reader(image, pe_reader::layout::file);
  ASSERT_EQ(reader.read_headers(), pe_status::ok);
  // With all three types diverted there is no path left to any data, and the reader must also come
  // back from the loops.
  EXPECT_TRUE(reader.resources().empty());
  // Untouched, the tree gives its three resources.
  const auto intact = Fixture("dll64.dll");
  const platform::pe::MemoryImageReader whole(intact);
  pe_reader again(whole, pe_reader::layout::file);
  ASSERT_EQ(again.read_headers(), pe_status::ok);
  EXPECT_EQ(again.resources().size(), 3u);
}

TEST(PeReader, NamesMustEndInsideTheirSection) {
  auto bytes = Fixture("dll64.dll");
  const std::uint64_t exports = DirectoryOffset(bytes, 0);
  const platform::pe::MemoryImageReader probe(bytes);
  pe_reader reader(probe, pe_reader::layout::file);
  ASSERT_EQ(reader.read_headers(), pe_status::ok);
  // The first name runs to the end of the section without a NUL.
  const auto names = reader.map(Get32(bytes, exports + 32));
  ASSERT_TRUE(names);
  const auto first = reader.map(Get32(bytes, names->offset));
  ASSERT_TRUE(first);
  // Fills everything from the first name to the end of its section, so a name that starts further
  // on has lost its NUL as well.
  std::memset(bytes.data() + first->offset, 'A', first->available);
  const platform::pe::MemoryImageReader image(bytes);
  pe_reader damaged(image, pe_reader::layout::file);
  ASSERT_EQ(damaged.read_headers(), pe_status::ok);
  const auto read = damaged.exports();
  ASSERT_TRUE(read);
  ASSERT_EQ(read->functions.size(), 3u);
  // A function whose name is unreadable stays in the list with its ordinal and an empty name.
  for (const auto& f : read->functions) EXPECT_EQ(f.name, L"") << f.ordinal;
  EXPECT_EQ(read->functions[2].ordinal, 7u);
}

TEST(PeReader, AResourceReachingPastItsSectionIsNotCopied) {
  auto bytes = Fixture("dll64.dll");
  const std::uint64_t root = DirectoryOffset(bytes, 2);
  // Walk to the first language entry of the first type and grow its data.
  const std::uint32_t names = Get32(bytes, root + 16 + 4) & 0x7FFFFFFFu;
  const std::uint32_t languages = Get32(bytes, root + names + 16 + 4) & 0x7FFFFFFFu;
  // Type, name and language are three directory levels. The language entry leads to data and has
  // no top bit, so it needs no mask. The size is the second field of that data entry, four bytes
  // in.
  const std::uint32_t data = Get32(bytes, root + languages + 16 + 4);
  Put32(bytes, root + data + 4, 0x7FFFFFFFu);
  const platform::pe::MemoryImageReader image(bytes);
  pe_reader reader(image, pe_reader::layout::file);
  ASSERT_EQ(reader.read_headers(), pe_status::ok);
  // Only the resource with the oversized length is dropped; the other two are still returned.
  EXPECT_EQ(reader.resources().size(), 2u);
}

// The test has no expectation on the results: it passes if no read runs outside the shortened
// span. Steps of 7 share no factor with fields of 2, 4 or 8 bytes, so cuts fall inside fields as
// well as between them. Each cut is tried in both layouts.
TEST(PeReader, EveryTruncationReadsWithoutFault) {
  const auto bytes = Fixture("dll32.dll");
  for (std::size_t n = 0; n <= bytes.size(); n += 7) {
    const platform::pe::MemoryImageReader image(std::span<const std::uint8_t>(bytes.data(), n));
    for (const auto layout : {pe_reader::layout::file, pe_reader::layout::image}) {
      pe_reader reader(image, layout);
      // The tables are read only after good headers, so the short cuts exercise read_headers
      // alone.
      if (reader.read_headers() != pe_status::ok) continue;
      (void)reader.exports();
      (void)reader.imports();
      (void)reader.resources();
    }
  }
}

// Input too short for the two letters counts as not_mz, as does the reversed pair. With the
// letters right but nothing behind them, the failure moves on to the signature.
TEST(PeReader, HeaderFailuresByKind) {
  const struct {
    std::vector<std::uint8_t> bytes;
    pe_status status;
  } cases[] = {
      {{}, pe_status::not_mz},
      {{'M'}, pe_status::not_mz},
      {{'Z', 'M'}, pe_status::not_mz},
      {{'M', 'Z'}, pe_status::bad_signature},
  };
  for (const auto& c : cases) {
    const platform::pe::MemoryImageReader image(c.bytes);
    pe_reader reader(image, pe_reader::layout::file);
    EXPECT_EQ(reader.read_headers(), c.status);
  }
}

}  // namespace
