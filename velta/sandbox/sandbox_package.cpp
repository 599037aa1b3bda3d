/*
 * Reads a tar package member by member through libarchive and turns it into digests, description
 * texts and an indicator document. Both reading functions open a Reader, loop on Next and pull a
 * member's bytes through ReadData, so the bounds on members and the error reporting sit in those
 * shared helpers; failures are logged and reach the caller as std::runtime_error. The document
 * side works on text alone: make_openioc fills the templates from digests computed earlier and
 * leaves the threat name's placeholder in place, and set_threat_name fills that in later.
 */
#include "velta/sandbox/sandbox_package.h"

#include <archive.h>
#include <archive_entry.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>

#include "logging/logger.h"
#include "platform/base/guid.h"
#include "platform/base/text.h"
#include "platform/fs/path.h"
#include "tool/trustee_provider/hash_provider.h"

namespace sandboxlib {

namespace {

logging::logger& Log() {
  // A function-local static is built on first use, and once even when several threads log first at
  // the same time.
  static logging::logger lg = logging::log_manager::default_manager().get_logger("sblib");
  return lg;
}

constexpr std::size_t kBlockSize = 10240;
constexpr char kConfigName[] = "sandbox_config.json";
constexpr char kExtraName[] = "sandbox_extra_info.json";
constexpr char kShortExtraName[] = "extra_info.json";

// One indicator item per file. The words between percent signs are filled in by make_openioc
// through ReplaceAll, so a placeholder renamed here must be renamed there too.
constexpr char kItemTemplate[] =
    "\n        <IndicatorItem id=\"%ITEM_ID%\" condition=\"is\">\n"
    "\t\t    <Context document=\"FileItem\" search=\"FileItem/Md5sum\" type=\"mir\"/>\n"
    "\t\t    <Content type=\"md5\">%MD5_SUM%</Content>\n"
    "\t\t</IndicatorItem>";

// The threat name stands in element text and inside quoted attributes, which is why
// set_threat_name has to escape quotes as well as angle brackets.
constexpr char kDocumentTemplate[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<ioc xmlns=\"http://schemas.mandiant.com/2010/ioc\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" id=\"%IOC_ID%\" "
    "last-modified=\"%CREATE_DATE%\">\n"
    "  <short_description>Sandbox detects: %THREAT_NAME%</short_description>\n"
    "  <description>This indicator was generated automatically by the Ostrel Agent after the "
    "Ostrel Sandbox server had detected a computer threat.</description>\n"
    "  <authored_by>Lumetrica Lab</authored_by>\n"
    "  <authored_date>%CREATE_DATE%</authored_date>\n"
    "  <links>\n"
    "    <link href=\"https://threats.lumetrica.com/ru/search?VN=%THREAT_NAME%\" "
    "title=\"%THREAT_NAME%\"/>\n"
    "  </links>\n"
    "  <definition>\n"
    "    <Indicator operator=\"OR\" id=\"%INDICATOR_ID%\">%INDICATOR_ITEMS%    </Indicator>\n"
    "  </definition>\n"
    "</ioc>\n";

std::string Narrow(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

std::string HexNumber(int value) {
  char text[16];
  // The cast prints a negative status in two's complement: -1 becomes "ffffffff", 8 digits that
  // fit the buffer with room to spare.
  std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(value));
  return text;
}

bool EqualsIgnoringCase(const std::string& a, const char* b) {
  // Folds ASCII letters only, so the result does not depend on the locale. The texts are equal
  // when both end together: a mere prefix fails the last test.
  std::size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return i == a.size() && b[i] == '\0';
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains `from` is not
  // expanded again: "&" becomes "&amp;" once and the loop ends. `from` must not be empty, since an
  // empty text is found at every position.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string NewId() {
  return platform::FormatGuidA(platform::NewGuid(), platform::GuidFormat::kPlainLower);
}

std::string CurrentDate() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  // The time is broken down as UTC, which is what the "Z" at the end of the format claims.
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// The reader, closed and freed on every way out.
struct Reader {
  archive* handle = nullptr;
  ~Reader() {
    if (handle != nullptr) {
      archive_read_close(handle);
      archive_read_free(handle);
    }
  }
};

// Selects the error text when the archive cannot be opened: kHashes throws a message with the path
// and the status in it, kInfo throws libarchive's own message and leaves the path to the log.
enum class Opener { kHashes, kInfo };

void Open(Reader& reader, const std::wstring& path, Opener who) {
  // The handle is stored in the reader before anything can fail, so its destructor frees it when a
  // later step throws.
  reader.handle = archive_read_new();
  if (reader.handle == nullptr) {
    LOGGING_STREAM(Log(), 200) << "archive_read_new failed: path='" << Narrow(path) << "'";
    throw std::runtime_error("unable to open archive file");
  }
  // Only the tar format is enabled and no decompression filter, so a compressed tar is not
  // unpacked.
  archive_read_support_format_tar(reader.handle);
  const std::string host = platform::fs::ToHostPath(path).string();
  if (archive_read_open_filename(reader.handle, host.c_str(), kBlockSize) != ARCHIVE_OK) {
    // libarchive may have no message to give, and a std::string must not be built from a null
    // pointer.
    const char* message = archive_error_string(reader.handle);
    const std::string error = message != nullptr ? message : "";
    const int number = archive_errno(reader.handle);
    if (who == Opener::kHashes) {
      const std::string text = "unable to open archive: path='" + Narrow(path) + "'" + "msg='" +
                               error + "'" + ", status=0x" + HexNumber(number);
      LOGGING_STREAM(Log(), 200) << text;
      throw std::runtime_error(text);
    }
    LOGGING_STREAM(Log(), 200) << "archive_read_open_file failed: path='" << Narrow(path)
                               << "', status=0x" << HexNumber(number);
    throw std::runtime_error(error);
  }
}

[[noreturn]] void Fail(Reader& reader, const char* call, const std::wstring& path) {
  const char* message = archive_error_string(reader.handle);
  // Takes text and number from the handle's last error, so it has to be called right after the
  // call that failed.
  LOGGING_STREAM(Log(), 200) << call << " failed: path='" << Narrow(path) << "', status=0x"
                             << HexNumber(archive_errno(reader.handle));
  throw std::runtime_error(message != nullptr ? message : "archive error");
}

[[noreturn]] void Refuse(const std::wstring& path, const std::string& why) {
  LOGGING_STREAM(Log(), 200) << "package refused: path='" << Narrow(path) << "', " << why;
  throw std::runtime_error("package refused: " + why);
}

// The next member, false at the end of the archive; `count` counts the
// members read so far.
bool Next(Reader& reader, const std::wstring& path, archive_entry** entry, std::size_t& count) {
  // The entry belongs to the reader and is overwritten by the next header, so callers copy the
  // name before they go on.
  const int status = archive_read_next_header(reader.handle, entry);
  if (status == ARCHIVE_EOF) return false;
  // ARCHIVE_WARN means that the header is usable despite a complaint, so the member is still read.
  if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
    Fail(reader, "archive_read_next_header", path);
  // The count rises before the test: member 1024 passes and member 1025 is refused.
  if (++count > kMaxPackageEntries) Refuse(path, "too many members");
  const char* name = archive_entry_pathname(*entry);
  if (name != nullptr && std::strlen(name) > kMaxEntryNameBytes)
    Refuse(path, "a member name is too long");
  return true;
}

// Hands every data block of the current member to `take`.
template <class Take>
void ReadData(Reader& reader, const std::wstring& path, Take&& take) {
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int status = archive_read_data_block(reader.handle, &block, &size, &offset);
    if (status == ARCHIVE_EOF) return;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
      Fail(reader, "archive_read_data_block", path);
    // The block is libarchive's own buffer and holds good until the next read, so `take` has to
    // use or copy the bytes at once.
    take(static_cast<const std::uint8_t*>(block), size);
  }
}

}  // namespace

std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    // High half first: 0xA7 gives digits 10 and 7, so "a7".
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

package_hashes get_package_hashes(const std::wstring& path) {
  Reader reader;
  Open(reader, path, Opener::kHashes);
  const auto provider = tool::crypt::get_hash_provider();
  package_hashes hashes;
  archive_entry* entry = nullptr;
  std::size_t count = 0;
  while (Next(reader, path, &entry, count)) {
    const char* name = archive_entry_pathname(entry);
    const std::string member = name != nullptr ? name : "";
    // Fresh hashers for each member keep the digests apart. Both are fed from the same blocks, so
    // the member is read once. An empty member gets the digests of empty input.
    auto md5 = provider->create_hash_provider(tool::crypt::hash_provider::md5);
    auto sha256 = provider->create_hash_provider(tool::crypt::hash_provider::sha256);
    ReadData(reader, path, [&](const std::uint8_t* data, std::size_t size) {
      md5->update(data, size);
      sha256->update(data, size);
    });
    // emplace leaves an existing key alone, so a later member of the same name is hashed and then
    // dropped.
    hashes.emplace(member, std::make_pair(md5->finish(), sha256->finish()));
  }
  return hashes;
}

std::pair<std::wstring, std::wstring> read_package_info(const std::wstring& path) {
  Reader reader;
  Open(reader, path, Opener::kInfo);
  std::string config;
  std::string extra;
  archive_entry* entry = nullptr;
  std::size_t count = 0;
  while (Next(reader, path, &entry, count)) {
    const char* name = archive_entry_pathname(entry);
    const std::string member = name != nullptr ? name : "";
    std::string* target = nullptr;
    // Names are matched here without regard to ASCII case, unlike lookups in the package_hashes
    // map.
    if (EqualsIgnoringCase(member, kConfigName)) {
      target = &config;
    } else if (EqualsIgnoringCase(member, kExtraName) ||
               EqualsIgnoringCase(member, kShortExtraName)) {
      target = &extra;
    } else {
      continue;  // the next header skips its data
    }
    ReadData(reader, path, [&](const std::uint8_t* data, std::size_t size) {
      // Compares with the room left instead of adding the sizes, so nothing can overflow: with
      // 1048000 bytes held, a block of up to 576 still fits. The text never grows past the limit,
      // so the subtraction cannot wrap.
      if (size > kMaxDescriptionBytes - target->size()) Refuse(path, "a description is too long");
      target->append(reinterpret_cast<const char*>(data), size);
    });
  }
  return {platform::Utf8ToWide(config), platform::Utf8ToWide(extra)};
}

std::string make_openioc(const package_hashes& hashes) {
  std::string items;
  for (const auto& [name, digests] : hashes) {
    // Members under these two names describe the package and get no indicator item.
    if (EqualsIgnoringCase(name, kConfigName) || EqualsIgnoringCase(name, kExtraName)) continue;
    std::string item = kItemTemplate;
    ReplaceAll(item, "%ITEM_ID%", NewId());
    ReplaceAll(item, "%MD5_SUM%", to_hex(digests.first));
    item += "\n";
    items += item;
  }
  std::string document = kDocumentTemplate;
  // The identifiers and the date are made anew on each call, so two documents for one package are
  // not equal as text.
  ReplaceAll(document, "%IOC_ID%", NewId());
  ReplaceAll(document, "%CREATE_DATE%", CurrentDate());
  ReplaceAll(document, "%INDICATOR_ID%", NewId());
  ReplaceAll(document, "%INDICATOR_ITEMS%", items);
  return document;
}

namespace {

// The text with every byte that starts no UTF-8 character XML 1.0 can hold
// (a control character other than tab, line feed and carriage return,
// U+FFFE, U+FFFF, a surrogate, an overlong or cut sequence) replaced by
// U+FFFD: no escape makes such a character part of a document.
std::string XmlCharacters(const std::string& text) {
  constexpr char kReplacement[] = "\xEF\xBF\xBD";
  // Smallest code that needs a sequence of each length, indexed by that length. A lower code is an
  // overlong form: C0 80 has length 2 and decodes to 0, below 0x80.
  static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // The lead byte's high bits tell the length. A continuation byte, or one from 0xF8 up, gets 0
    // and is invalid as a start.
    const std::size_t length = lead < 0x80            ? 1
                               : (lead >> 5) == 0x06  ? 2
                               : (lead >> 4) == 0x0E  ? 3
                               : (lead >> 3) == 0x1E  ? 4
                                                      : 0;
    bool valid = length != 0 && text.size() - at >= length;
    // The shift leaves just the lead's payload bits: 0x1F, 0x0F and 0x07 for lengths 2, 3 and 4.
    // So E2 82 AC starts as 2, becomes 0x82 and ends as 0x20AC.
    std::uint32_t code = length == 1 ? lead : lead & (0x7Fu >> length);
    for (std::size_t i = 1; valid && i < length; ++i) {
      const auto next = static_cast<unsigned char>(text[at + i]);
      valid = (next & 0xC0) == 0x80;
      code = code << 6 | (next & 0x3Fu);
    }
    valid = valid && code >= kSmallest[length] && code <= 0x10FFFF &&
            (code < 0xD800 || code > 0xDFFF) && code != 0xFFFE && code != 0xFFFF &&
            (code >= 0x20 || code == 0x09 || code == 0x0A || code == 0x0D);
    if (valid) {
      out.append(text, at, length);
      at += length;
    } else {
      out += kReplacement;
      // Steps over one byte, not the length the lead promised, so a good character behind a cut
      // sequence survives: E2 82 41 gives two replacements and then "A".
      ++at;
    }
  }
  return out;
}

}  // namespace

std::string set_threat_name(const std::string& document, const std::string& threat_name) {
  std::string escaped = XmlCharacters(threat_name);
  // The ampersand goes first; later it would hit the ones the other escapes bring in and turn
  // "&lt;" into "&amp;lt;".
  ReplaceAll(escaped, "&", "&amp;");
  ReplaceAll(escaped, "\"", "&quot;");
  ReplaceAll(escaped, "<", "&lt;");
  ReplaceAll(escaped, ">", "&gt;");
  std::string result = document;
  ReplaceAll(result, "%THREAT_NAME%", escaped);
  return result;
}

}  // namespace sandboxlib
