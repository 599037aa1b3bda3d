/*
 * Builds the file term in three ways: from a path alone, from a recorded file event, or by opening
 * the file on disk. The disk way uses one open handle for the type check, size, PE data,
 * signature, times, owner and hashes, and a step that raises leaves no term behind. `attribute`
 * then answers from the stored fields without going back to the file, and the PE details hang
 * below as one nested term. The PE step comes before the test for extra bytes, which needs the end
 * of the image data it computes.
 */
#include "tool/system_audit/ioc/terms/file_item.h"

#include <algorithm>
#include <cstring>

#include "platform/base/error.h"
#include "platform/base/global_memory.h"
#include "platform/base/handle.h"
#include "platform/base/text.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/handle_info.h"
#include "platform/fs/volumes.h"
#include "platform/module/module.h"
#include "platform/pe/language_name.h"
#include "platform/pe/version_info.h"
#include "platform/security/account.h"
#include "platform/security/file_security.h"
#include "platform/security/sid.h"
#include "tool/system/error.h"
#include "tool/system/path_pattern.h"
#include "tool/system_audit/convertor.h"
#include "tool/system_audit/image_info_provider.h"
#include "tool/system_audit/ioc/pe_reader.h"
#include "tool/system_audit/logger.h"
#include "tool/trustee_provider/trustee_provider.h"

namespace system_audit::ioc::terms {

namespace {

namespace fs = platform::fs;

constexpr char kFileItemSource[] = "tool\\system_audit\\file_item";

// Positions are the case labels of `attribute`, 0 to 18, so a path added in the middle shifts the
// cases behind it.
constexpr std::wstring_view kFileItemPaths[] = {
    L"FileItem/FullPath",    L"FileItem/DevicePath",   L"FileItem/Drive",
    L"FileItem/FilePath",    L"FileItem/FileName",     L"FileItem/FileExtension",
    L"FileItem/SizeInBytes", L"FileItem/Created",      L"FileItem/Modified",
    L"FileItem/Accessed",    L"FileItem/Changed",      L"FileItem/FileAttributes",
    L"FileItem/Md5sum",      L"FileItem/Sha256sum",    L"FileItem/Username",
    L"FileItem/SecurityID",  L"FileItem/SecurityType", L"FileItem/pid",
    L"FileItem/upid",
};

constexpr wchar_t kPeInfoSubterm[] = L"FileItem/PEInfo";

constexpr DWORD kBadExeFormat = 193;
constexpr DWORD kInvalidExeSignature = 191;
constexpr DWORD kExeMarkedInvalid = 192;
constexpr DWORD kCertificateDirectory = 4;
constexpr std::uint32_t kVersionType = 16;

// Most callers pass a fixed number as `line`, so the number in the error does not follow edits to
// this source.
[[noreturn]] void raise(DWORD code, int line, const std::string& message) {
  throw error::win32exception(code, kFileItemSource, line, message);
}

// Owns the handle and closes it without a test, so build it only after the open is known to have
// succeeded.
class handle_guard {
 public:
  explicit handle_guard(HANDLE handle) : handle_(handle) {}
  ~handle_guard() { platform::CloseHandle(handle_); }
  handle_guard(const handle_guard&) = delete;
  handle_guard& operator=(const handle_guard&) = delete;

 private:
  HANDLE handle_;
};

class local_guard {
 public:
  ~local_guard() {
    if (block) platform::LocalFree(block);
  }
  void* block = nullptr;
};

// The file's bytes for the PE reader, read through the open handle in
// blocks, the last block kept.
class handle_image_reader : public platform::pe::ImageReader {
 public:
  handle_image_reader(HANDLE file, std::uint64_t size) : file_(file), size_(size) {}
  std::uint64_t size() const override { return size_; }
  bool Read(std::uint64_t offset, void* out, std::size_t n) const override {
    // The second test subtracts, since `offset + n` could overflow. With a size of 100, offset 90
    // and 20 bytes, 20 is more than the 10 left and the read is refused as a whole.
    if (offset > size_ || n > size_ - offset) return false;
    auto* to = static_cast<std::uint8_t*>(out);
    while (n > 0) {
      // A read may cross blocks: 10 bytes at offset 65530 take 6 from the end of block 0 and 4
      // from the start of block 1.
      const std::uint64_t block = offset / kBlock;
      if (!load(block)) return false;
      const std::size_t at = static_cast<std::size_t>(offset - block * kBlock);
      const std::size_t take = std::min(n, block_.size() - at);
      if (take == 0) return false;
      std::memcpy(to, block_.data() + at, take);
      to += take;
      offset += take;
      n -= take;
    }
    return true;
  }

 private:
  static constexpr std::uint64_t kBlock = 65536;

  bool load(std::uint64_t block) const {
    if (loaded_ && block == block_index_) return true;
    const std::uint64_t start = block * kBlock;
    // The last block is shorter: in a file of 70000 bytes block 1 has 4464. `start` is below
    // `size_` here because `Read` has checked the range and asks for at least one byte.
    const auto want = static_cast<DWORD>(std::min<std::uint64_t>(kBlock, size_ - start));
    block_.resize(want);
    // The offset travels with the request, so the read does not depend on where the file pointer
    // stands. It is split into two 32-bit halves for files over 4 GB.
    fs::OVERLAPPED at;
    at.Offset = static_cast<DWORD>(start);
    at.OffsetHigh = static_cast<DWORD>(start >> 32);
    DWORD read = 0;
    if (!fs::ReadFile(file_, block_.data(), want, &read, &at) || read != want) {
      // The buffer may already be overwritten, so the block it held before must not count as
      // loaded any more. A short read is a failure too.
      loaded_ = false;
      return false;
    }
    block_index_ = block;
    loaded_ = true;
    return true;
  }

  HANDLE file_;
  std::uint64_t size_;
  // The kept block changes inside the const `Read`, hence mutable; without a lock, a reader
  // belongs to one thread.
  mutable std::vector<std::uint8_t> block_;
  mutable std::uint64_t block_index_ = 0;
  mutable bool loaded_ = false;
};

// The system's text for an error code without its closing line break, or an empty text when the
// system has none. Inserts are ignored because no arguments are passed for them.
std::wstring system_message(DWORD code) {
  wchar_t text[1024];
  const DWORD n = platform::FormatMessageW(
      platform::FORMAT_MESSAGE_FROM_SYSTEM | platform::FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      0, text, 1024, nullptr);
  std::wstring message(text, n);
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n'))
    message.pop_back();
  return message;
}

// A type given by name keeps that name. Numbers without an entry, such as 13, become "CUSTOM".
std::wstring resource_type_name(const pe_resource_id& type) {
  if (type.named) return type.text;
  switch (type.id) {
    case 1: return L"CURSOR";
    case 2: return L"BITMAP";
    case 3: return L"ICON";
    case 4: return L"MENU";
    case 5: return L"DIALOG";
    case 6: return L"STRING";
    case 7: return L"FONTDIR";
    case 8: return L"FONT";
    case 9: return L"ACCELERATOR";
    case 10: return L"RCDATA";
    case 11: return L"MESSAGETABLE";
    case 12: return L"GROUP_CURSOR";
    case 14: return L"GROUP_ICON";
    case 16: return L"VERSION";
    case 17: return L"DLGINCLUDE";
    case 19: return L"PLUGPLAY";
    case 20: return L"VXD";
    case 21: return L"ANICURSOR";
    case 22: return L"ANIICON";
    case 23: return L"HTML";
    case 24: return L"MANIFEST";
    default: return L"CUSTOM";
  }
}

std::wstring language_name(std::uint32_t language) {
  wchar_t text[260];
  const DWORD n = platform::pe::VerLanguageNameW(language, text, 260);
  return std::wstring(text, n);
}

// A text value of a version block: the UTF-16 units up to the first NUL.
std::wstring version_text(const void* value, UINT length) {
  const auto* units = static_cast<const std::uint8_t*>(value);
  std::u16string text;
  for (UINT i = 0; i < length; ++i) {
    // Put together from single bytes, low byte first, so the value needs no 16-bit alignment: 0x41
    // 0x00 gives 'A'. `length` counts units, not bytes.
    const char16_t c = static_cast<char16_t>(units[2 * i] | units[2 * i + 1] << 8);
    if (c == u'\0') break;
    text += c;
  }
  return platform::FromUtf16(text);
}

// The version texts of one version resource, or nothing when it has no
// translation.
std::optional<file_version_texts> read_version(std::vector<std::uint8_t> block,
                                               const std::wstring& language) {
  // The block's own length never reaches past the copy.
  if (block.size() < 6) return std::nullopt;
  const std::size_t root = block[0] | block[1] << 8;
  // A block of 300 bytes that claims 500 gets 300 (0x012C) written back as 0x2C, 0x01, so that the
  // queries stay inside it. The size fits into two bytes because it is below the 16-bit claim.
  // `block` is a copy, so the resource's own data keeps its bytes.
  if (root > block.size()) {
    block[0] = static_cast<std::uint8_t>(block.size());
    block[1] = static_cast<std::uint8_t>(block.size() >> 8);
  }
  const void* value = nullptr;
  UINT length = 0;
  if (!platform::pe::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &length)) {
    const DWORD e = platform::GetLastError();
    // A block without a translation is an ordinary case and stays out of the log.
    if (e != platform::pe::ERROR_RESOURCE_TYPE_NOT_FOUND)
      logger().stream(200) << "unable get version VerQueryValueW failed: status=0x" << hex_code(e);
    return std::nullopt;
  }
  // One translation takes four bytes: a language and a code page of 16 bits each. Further pairs
  // are not looked at.
  if (value == nullptr || length < 4) return std::nullopt;
  const auto* pair = static_cast<const std::uint8_t*>(value);
  wchar_t prefix[40];
  // The bytes 09 04 B0 04 give "\StringFileInfo\040904b0\", the table in which the texts below are
  // looked up.
  std::swprintf(prefix, 40, L"\\StringFileInfo\\%04x%04x\\", pair[0] | pair[1] << 8,
                pair[2] | pair[3] << 8);
  // A missing key is logged and replaced by its fallback, so one absent text does not cost the
  // others.
  const auto text = [&](const wchar_t* key, const wchar_t* fallback) -> std::wstring {
    const void* v = nullptr;
    UINT n = 0;
    if (platform::pe::VerQueryValueW(block.data(), std::wstring(prefix) + key, &v, &n) && v)
      return version_text(v, n);
    logger().stream(200) << "unable get resource VerQueryValueW failed: status=0x"
                         << hex_code(platform::GetLastError());
    return fallback;
  };
  file_version_texts t;
  t.product_name = text(L"ProductName", L"");
  t.company_name = text(L"CompanyName", L"");
  t.internal_name = text(L"InternalName", L"");
  t.file_version = text(L"FileVersion", L"0.0.0.0");
  t.product_version = text(L"ProductVersion", L"0.0.0.0");
  t.file_description = text(L"FileDescription", L"");
  t.original_filename = text(L"OriginalFilename", L"");
  t.comments = text(L"Comments", L"");
  t.legal_copyright = text(L"LegalCopyright", L"");
  t.legal_trademarks = text(L"LegalTrademarks", L"");
  t.private_build = text(L"PrivateBuild", L"");
  t.special_build = text(L"SpecialBuild", L"");
  t.language = language;
  return t;
}

// The actual number of sections: 0 unless the declared headers fit before the
// first section's data and the end of the image data; else the headers up to
// and with the first all-zero one.
std::uint32_t actual_sections(const pe_headers& h, std::uint64_t image_data_end) {
  if (h.sections.empty()) return 0;
  // A section header takes 40 bytes. With the optional header ending at 392 and three sections the
  // table ends at 512: first section data at 512 still fits, at 400 it overlaps and the answer is
  // 0.
  const std::uint64_t table_end = h.optional_header_end + 40ull * h.number_of_sections;
  if (table_end > h.sections.front().raw_offset || table_end >= image_data_end) return 0;
  std::uint32_t count = 0;
  for (const auto& s : h.sections) {
    ++count;
    if (s.virtual_size == 0 && s.virtual_address == 0 && s.raw_size == 0 && s.raw_offset == 0)
      break;
  }
  return count;
}

// `info` stays null and the end 0 for an empty file.
struct pe_result {
  std::shared_ptr<file_pe_info> info;
  std::uint64_t image_data_end = 0;
};

// Reads the headers first and raises if they are not those of an image, then checks the signature,
// then adds the parts the switches ask for. Image base, time stamp, signature and section count
// are set whatever the switches say.
pe_result read_pe(HANDLE file, std::uint64_t size, const std::wstring& path,
                  const file_pe_switches& switches) {
  pe_result result;
  // What the loader cannot map gives no PE information and no error.
  if (size == 0) return result;
  handle_image_reader bytes(file, size);
  pe_reader reader(bytes, pe_reader::layout::file);
  const std::string quoted = "'" + platform::WideToAnsi(path) + "'";
  // `raise` does not return, so the error cases need no break.
  switch (reader.read_headers()) {
    case pe_status::not_mz:
      raise(kBadExeFormat, 628, "Bad Exe Format: " + quoted);
    case pe_status::bad_signature:
      raise(kInvalidExeSignature, 637, "Invalid Exe Signature: " + quoted);
    case pe_status::no_optional_header:
      raise(kExeMarkedInvalid, 644, "Exe Marked Invalid: " + quoted);
    case pe_status::ok:
      break;
  }
  const pe_headers& h = reader.headers();
  std::uint64_t end = std::uint64_t{h.size_of_headers};
  // The certificate table lies outside the sections, so its size is added; otherwise a signature
  // would pass for extra data at the end. Headers of 1024, certificates of 8000 and sections of
  // 4096 and 2048 bytes give an end of 15168.
  if (h.directories.size() > kCertificateDirectory) end += h.directories[kCertificateDirectory].size;
  for (const auto& s : h.sections) end += s.raw_size;
  result.image_data_end = end;

  tool::crypt::trustee_provider trust;
  const auto auth = trust.get_auth_info(file, path);
  // The fixed sentence stands for error 0; any other code is described by the system's message.
  const std::wstring description = auth.error == 0
                                       ? L"The file is signed and the signature was verified."
                                       : system_message(auth.error);
  auto signature = std::make_shared<digital_signature>(auth.issuer_name, auth.subject_name,
                                                       description, auth.exists, auth.verified);
  auto info = std::make_shared<file_pe_info>(h.image_base, h.time_stamp, h.subsystem,
                                             h.characteristics, std::move(signature));
  info->set_actual_number_of_sections(actual_sections(h, end));

  if (switches.sections) {
    const auto resources = reader.resource_directory();
    const std::uint64_t res_start = resources.rva;
    const std::uint64_t res_end = res_start + resources.size;
    for (const auto& s : h.sections) {
      const std::uint64_t start = s.virtual_address;
      const std::uint64_t stop = start + s.virtual_size;
      // Marks a section lying wholly inside the resource directory's address range. For resources
      // at 0x4000 of size 0x1000, a section at 0x4000 of virtual size 0x800 is marked, one of
      // 0x2000 is not. Without resources none is.
      const bool in_resources = resources.size != 0 && start >= res_start && stop <= res_end;
      info->add_section(std::make_shared<file_pe_section>(s.name, s.characteristics, s.raw_size,
                                                          in_resources ? 1 : 0));
    }
  }
  if (switches.exports) {
    if (const auto exports = reader.exports()) {
      auto term = std::make_shared<file_pe_export>(exports->dll_name, exports->number_of_functions,
                                                   exports->number_of_names, exports->time_stamp);
      // A function exported without a name is listed by its ordinal, such as "17".
      for (const auto& f : exports->functions)
        term->add_function(f.name.empty() ? std::to_wstring(f.ordinal) : f.name);
      info->set_exports(std::move(term));
    }
  }
  if (switches.imports) {
    for (const auto& module : reader.imports()) {
      auto term = std::make_shared<file_pe_import>(module.module_name);
      // An ordinal means something only within its module, so a nameless import is written with
      // both, such as "ws2_32.dll:115".
      for (const auto& f : module.functions)
        term->add_function(f.name.empty()
                               ? module.module_name + L":" + std::to_wstring(f.ordinal)
                               : f.name);
      info->add_import(std::move(term));
    }
  }
  if (h.checksum == 0) info->add_anomaly(L"checksum_is_zero");
  if (switches.resources) {
    for (const auto& r : reader.resources()) {
      const std::wstring language = language_name(r.language);
      const std::wstring name = r.name.named ? r.name.text : std::to_wstring(r.name.id);
      info->add_resource(
          std::make_shared<file_pe_resource>(name, resource_type_name(r.type), language, r.data));
      // Version texts are read inside the resource loop, so `versions` takes effect only together
      // with `resources`. A type named by text does not count, whatever the text.
      if (switches.versions && !r.type.named && r.type.id == kVersionType) {
        if (auto texts = read_version(r.data, language))
          info->add_version(std::make_shared<file_pe_version>(std::move(*texts)));
      }
    }
  }
  result.info = std::move(info);
  return result;
}

}  // namespace

std::wstring file_attributes_text(std::uint32_t attributes) {
  // No attributes and the "invalid attributes" value give the same text.
  if (attributes == 0 || attributes == 0xFFFFFFFFu) return L"INDX";
  const struct {
    std::uint32_t bit;
    const wchar_t* name;
  } bits[] = {
      {0x1, L"ReadOnly"},         {0x2, L"Hidden"},           {0x4, L"System"},
      {0x10, L"Directory"},       {0x20, L"Archive"},         {0x40, L"Device"},
      {0x80, L"Normal"},          {0x100, L"Temporary"},      {0x200, L"SparseFile"},
      {0x400, L"ReparsePoint"},   {0x800, L"Compressed"},     {0x1000, L"Offline"},
      {0x2000, L"NotContentIndexed"}, {0x4000, L"Encrypted"}, {0x8000, L"IntegrityStream"},
      {0x10000, L"Virtual"},      {0x20000, L"NoScrubData"},  {0x40000, L"EA"},
  };
  std::wstring text;
  for (const auto& b : bits) {
    // 0x21 gives "ReadOnly Archive". A bit without an entry is passed over, so 0x8 alone gives an
    // empty text.
    if (!(attributes & b.bit)) continue;
    if (!text.empty()) text += L' ';
    text += b.name;
  }
  return text;
}

// Expects `split_path` to give the extension without its dot and puts the dot back: "report" and
// "txt" become "report.txt". Without an extension no dot is added.
void file_item::split(const std::wstring& path) {
  full_path_ = path;
  std::wstring name, extension;
  tool::split_path(path, &drive_, &directory_, &name, &extension);
  extension_ = extension;
  file_name_ = extension.empty() ? name : name + L"." + extension;
}

// Fills the path parts only; the file is not opened and need not exist.
file_item::file_item(const std::wstring& path) { split(path); }

// Takes the values as the event recorded them and does not look at the disk, so the file may be
// gone by now. Owner, device path and PE information are not set here; process ids are set here
// alone.
file_item::file_item(const system_audit::file_event_record& record) {
  split(record.path);
  size_ = record.size;
  creation_time_ = record.creation_time;
  last_write_time_ = record.last_write_time;
  last_access_time_ = record.last_access_time;
  change_time_ = record.change_time;
  attributes_ = record.attributes;
  md5_ = record.md5;
  sha256_ = record.sha256;
  pid_ = record.pid;
  upid_ = record.upid;
}

file_item::file_item(const std::wstring& path, bool compute_hashes, bool /*pe_info_switch*/,
                     const file_pe_switches& switches) {
  split(path);
  // Sharing read, write and delete lets the open succeed beside programs that are writing the
  // file, and does not keep others from renaming or deleting it meanwhile.
  const HANDLE file = fs::CreateFileW(path, fs::GENERIC_READ,
                                      fs::FILE_SHARE_READ | fs::FILE_SHARE_WRITE |
                                          fs::FILE_SHARE_DELETE,
                                      nullptr, fs::OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) raise(platform::GetLastError(), 500, "CreateFileW failed");
  handle_guard file_guard(file);
  // A FIFO or device would block or stream without end: only disk files.
  fs::FILE_BASIC_INFO basic{};
  // A failure is not raised yet: it skips the attribute test below and is raised before the times
  // are read.
  const bool have_basic =
      fs::GetFileInformationByHandleEx(file, fs::FileBasicInfo, &basic, sizeof(basic));
  if (fs::GetFileType(file) != fs::FILE_TYPE_DISK ||
      (have_basic && (basic.FileAttributes & (fs::FILE_ATTRIBUTE_DIRECTORY | 0x40u))))
    raise(ERROR_INVALID_FUNCTION, __LINE__, "not a disk file");

  std::int64_t size = 0;
  const BOOL sized = fs::GetFileSizeEx(file, &size);
  // With a switch set, a file that has content but is no PE image raises in `read_pe` and gives no
  // term. To describe files of other kinds, leave the switches off.
  if (switches.any()) {
    if (!sized) raise(platform::GetLastError(), 504, "GetFileSizeEx failed");
    auto pe = read_pe(file, static_cast<std::uint64_t>(size), path, switches);
    pe_info_ = std::move(pe.info);
    image_data_end_ = pe.image_data_end;
  }
  if (!sized) raise(platform::GetLastError(), 504, "GetFileSizeEx failed");
  size_ = static_cast<std::uint64_t>(size);
  // A file of 20000 bytes whose image data ends at 15168 has 4832 extra bytes. A file that ends
  // exactly there has none and gets no anomaly.
  if (pe_info_ && size_ > image_data_end_) {
    pe_info_->set_extraneous_bytes(size_ - image_data_end_);
    pe_info_->add_anomaly(L"contains_eof_data");
  }

  if (!have_basic) raise(platform::GetLastError(), 531, "GetFileInformationByHandleEx failed");
  creation_time_ = static_cast<std::uint64_t>(basic.CreationTime);
  last_access_time_ = static_cast<std::uint64_t>(basic.LastAccessTime);
  last_write_time_ = static_cast<std::uint64_t>(basic.LastWriteTime);
  change_time_ = static_cast<std::uint64_t>(basic.ChangeTime);
  attributes_ = basic.FileAttributes;

  void* owner = nullptr;
  // `owner` points into the block this guard frees, so the guard has to live until the last use of
  // `sid_bytes`.
  local_guard descriptor;
  if (const DWORD e = platform::security::GetSecurityInfo(
          file, platform::security::SE_FILE_OBJECT, platform::security::OWNER_SECURITY_INFORMATION,
          &owner, nullptr, nullptr, nullptr, &descriptor.block);
      e != ERROR_SUCCESS)
    raise(e, 556, "GetSecurityInfo failed");
  const auto* sid_bytes = static_cast<const BYTE*>(owner);
  platform::security::Sid sid;
  // A SID is 8 bytes and four per sub-authority; the count is its second byte.
  const std::size_t sid_size = sid_bytes ? 8 + 4 * std::size_t{sid_bytes[1]} : 0;
  if (!sid_bytes || platform::security::SidFromBinary(sid_bytes, sid_size, &sid) != ERROR_SUCCESS)
    raise(ERROR_INVALID_PARAMETER, 586, "LookupAccountSidW failed");
  std::wstring account, domain;
  platform::security::SID_NAME_USE use{};
  // An owner without a known account ends the construction; the SID text does not step in for the
  // name, as it does in `cached_user_name`.
  if (const DWORD e = platform::security::LookupAccountSid(sid, &account, &domain, &use);
      e != ERROR_SUCCESS)
    raise(e, 599, "LookupAccountSidW failed");
  owner_name_ = domain.empty() ? account : domain + L"\\" + account;
  owner_sid_ = convertor::sid_to_string(
      convertor::byte_list(sid_bytes, sid_bytes + sid_size));
  owner_sid_type_ = use;

  // Placed after the steps that raise above, so a file that fails one of them is not read through
  // for hashes.
  if (compute_hashes) {
    md5_ = image_info_provider::get_file_md5(file);
    sha256_ = image_info_provider::get_file_sha256(file);
  }
  wchar_t device[260] = {};
  // The query wants the drive with its colon and no backslash, such as "C:". A failure is no error
  // here: the device path just stays unset. Of several names returned, the assignment takes the
  // first, as it stops at the first NUL.
  if (fs::QueryDosDeviceW((drive_ + L":").c_str(), device, 260) != 0) device_path_ = device;
}

std::wstring file_item::name() const { return L"FileItem"; }

term_value file_item::attribute(const std::wstring& path) const {
  // The position in `kFileItemPaths` picks the field. Times are kept in FILETIME form and become
  // seconds since 1970 here; unlike the other item terms shown, the error names the path.
  switch (find_path(path, kFileItemPaths).value_or(~std::size_t{0})) {
    case 0: return make_text_value(full_path_);
    case 1: return make_text_value(device_path_);
    case 2: return make_text_value(drive_);
    case 3: return make_text_value(directory_);
    case 4: return make_text_value(file_name_);
    case 5: return make_text_value(extension_);
    case 6: return make_uint64_value(size_);
    case 7: return make_int64_value(convertor::filetime_to_unix_time(creation_time_));
    case 8: return make_int64_value(convertor::filetime_to_unix_time(last_write_time_));
    case 9: return make_int64_value(convertor::filetime_to_unix_time(last_access_time_));
    case 10: return make_int64_value(convertor::filetime_to_unix_time(change_time_));
    case 11: return make_text_value(file_attributes_text(attributes_));
    case 12: return make_text_value(convertor::to_hex_wstring(md5_));
    case 13: return make_text_value(convertor::to_hex_wstring(sha256_));
    case 14: return make_text_value(owner_name_);
    case 15: return make_text_value(owner_sid_);
    case 16: return make_text_value(convertor::sid_type_to_string(owner_sid_type_));
    case 17: return make_uint32_value(pid_);
    case 18: return make_uint64_value(upid_);
    default: throw_unknown_attribute(path);
  }
}

bool file_item::exists(const std::wstring& path) const {
  return find_path(path, kFileItemPaths).has_value();
}

// Listed even for a file without PE information; `subterms` then returns an empty list.
std::vector<std::wstring> file_item::subterm_paths() const { return {kPeInfoSubterm}; }

std::vector<std::shared_ptr<term>> file_item::subterms(const std::wstring& path) const {
  // The term handed out is the stored object itself, shared with the caller, so it can outlive
  // this file term.
  if (!same_path(path, kPeInfoSubterm) || !pe_info_) return {};
  return {pe_info_};
}

}  // namespace system_audit::ioc::terms
