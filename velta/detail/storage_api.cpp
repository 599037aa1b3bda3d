/*
 * Builds the paths of the product's data folders and reads and writes the files stored there, XML
 * documents above all. A save renders the document in memory, writes and flushes it under a fresh
 * temporary name, then moves that file over the target, so a reader opens either the old file or
 * the new one. A load opens the file through StoredFileOpen, parses it, checks the root's name and
 * hands a container on the root to the caller's reader. Failures surface as win32exception
 * carrying the system's code, except in ReadConfigurationFile, which logs them and returns no
 * bytes.
 */
#include "velta/detail/storage_api.h"

#include <boost/core/demangle.hpp>
#include <chrono>
#include <sstream>
#include <thread>

#include "extlib/cctool/include/cctool/serialization/xml_container.h"
#include "platform/base/environment.h"
#include "platform/base/error.h"
#include "platform/base/guid.h"
#include "platform/base/text.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file.h"
#include "platform/fs/operations.h"
#include "platform/xml/dom.h"
#include "tool/system/error.h"
#include "velta/detail/settings_log.h"

namespace VELTA::BL {

namespace {

// Gives the folder a trailing separator unless it already ends in one, so names can be appended
// directly: "C:\Data" becomes "C:\Data\", while "C:/Data/" stays as it is. An empty name becomes
// "\".
std::wstring WithBackslash(std::wstring folder) {
  if (folder.empty() || (folder.back() != L'\\' && folder.back() != L'/')) folder += L'\\';
  return folder;
}

}  // namespace

std::wstring GetCommonAppDataFolder() {
  std::wstring folder;
  if (platform::fs::SHGetFolderPath(platform::fs::CSIDL_COMMON_APPDATA, &folder) == S_OK) {
    return WithBackslash(folder);
  }
  // The fallback text already ends in a backslash, so both returns keep the trailing separator
  // that the other folder functions build on.
  return platform::ExpandEnvironmentStrings(L"%AllUsersProfile%\\Application Data\\");
}

// Root of the folder functions below. They append a name and a backslash to their parent's path
// and create nothing on disk; a folder is made when a file is first saved into it.
std::wstring GetProductDataFolder() {
  return GetCommonAppDataFolder() + L"Lumetrica Lab\\Ostrel Agent\\4.0\\";
}
std::wstring GetSettingsFolder() {
  return GetProductDataFolder() + L"Settings\\";
}
std::wstring GetPolicyFolder() {
  return GetProductDataFolder() + L"Policy\\";
}
std::wstring GetDataFolder() {
  return GetProductDataFolder() + L"Data\\";
}
std::wstring GetKillChainFolder() {
  return GetDataFolder() + L"killchain\\";
}
std::wstring GetDetectsFolder() {
  return GetKillChainFolder() + L"detects\\";
}
std::wstring GetTasksFolder() {
  return GetProductDataFolder() + L"Tasks\\";
}
std::wstring GetTempFolder() {
  return GetProductDataFolder() + L"Temp\\";
}
std::wstring GetQornFolder() {
  return GetProductDataFolder() + L"Qorn\\";
}
std::wstring GetTempTasksFolder() {
  return GetTempFolder() + L"Tasks\\";
}

void SetProductDataFolderVariable() {
  std::wstring folder = GetProductDataFolder();
  // The variable holds the folder without its final backslash, ending in "4.0". Removing one
  // character is enough because the path always ends in exactly one appended separator.
  folder.pop_back();
  platform::SetEnvironmentVariable(L"VELTAAPPDATA", folder);
}

namespace detail {

// Carries the DOM error's code over unchanged as the Win32 code, so callers of load and save meet
// one exception type. The line is the caller's choice and need not be the place of the throw.
[[noreturn]] void ThrowDomAsWin32(const platform::xml::DomError& error, int line) {
  throw error::win32exception(static_cast<DWORD>(error.code()), kStorageSource, line,
                              platform::WideToAnsi(error.description()));
}

namespace {

// Keeps the separator: "C:\a\b.xml" gives "C:\a\". A bare file name gives an empty string, which
// CreateFolderOf takes as nothing to create.
std::wstring FolderOf(const std::wstring& path) {
  const auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

}  // namespace

std::wstring NewUuidString() {
  return platform::FormatGuid(platform::NewGuid(), platform::GuidFormat::kBracesLower);
}

// Keeps what follows the last "::" of the demangled name, so "class A::B" gives "B". Without a
// namespace it drops a leading "class ", so "class B" also gives "B".
std::wstring TypeNameFromRtti(const char* mangled) {
  const std::string name = boost::core::demangle(mangled);
  std::string result = name;
  if (const auto colons = name.rfind("::"); colons != std::string::npos) {
    result = name.substr(colons + 2);
  } else if (const auto klass = name.find("class "); klass != std::string::npos) {
    result = name.substr(klass + 6);
  }
  return platform::Utf8ToWide(result);
}

// Only the two "not found" codes mean false. Any other failure throws, so a file that cannot be
// examined is not mistaken for a missing one.
bool StoredFileExists(const std::wstring& path) {
  const DWORD code = platform::fs::CheckFileExists(path);
  if (code == ERROR_SUCCESS) return true;
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return false;
  throw error::win32exception(code, kStorageSource, __LINE__,
                              "cannot read the attributes of " + platform::WideToUtf8(path));
}

void WriteFileBytes(const std::wstring& path, const std::vector<std::uint8_t>& bytes) {
  DWORD code = ERROR_SUCCESS;
  // Share mode 0 keeps others from opening the file while it is being written, and CREATE_ALWAYS
  // empties a file already there.
  auto file =
      platform::fs::File::Open(path, platform::fs::GENERIC_WRITE, 0, platform::fs::CREATE_ALWAYS,
                               platform::fs::FILE_ATTRIBUTE_NORMAL, &code);
  if (!file) throw error::win32exception(code, "StorageApi_win", __LINE__, "cannot create file");
  std::size_t written = 0;
  code = file.Write(bytes.data(), bytes.size(), &written);
  // A write can report success and still store fewer bytes than asked; that counts as a failure,
  // so a truncated file never goes on to replace a good one.
  if (code == ERROR_SUCCESS && written != bytes.size()) code = ERROR_WRITE_FAULT;
  // The data must be on the disk before the file takes the target's name.
  if (code == ERROR_SUCCESS) code = file.Flush();
  if (code != ERROR_SUCCESS)
    throw error::win32exception(code, "StorageApi_win", __LINE__, "cannot write file");
}

// Does not throw when the open fails: the code is kept and the caller decides what it means.
// Delete sharing is what lets a save move a new file over this name while a reader holds the old
// one.
StoredFileOpen::StoredFileOpen(const std::wstring& path) : path_(path) {
  DWORD code = ERROR_SUCCESS;
  // Readers share the file with each other and with a save that replaces it.
  auto file = platform::fs::File::Open(
      path, platform::fs::GENERIC_READ,
      platform::fs::FILE_SHARE_READ | platform::fs::FILE_SHARE_DELETE, platform::fs::OPEN_EXISTING,
      platform::fs::FILE_ATTRIBUTE_NORMAL, &code);
  if (file) {
    file_ = std::make_unique<platform::fs::File>(std::move(file));
  } else {
    error_ = code;
  }
}

StoredFileOpen::~StoredFileOpen() = default;

// Ask before Close, since an open handle is what proves the file was found. May throw, through
// StoredFileExists, when the path cannot be examined.
bool StoredFileOpen::FoundNoFile() const {
  if (file_) return false;
  // "File not found" comes only from a folder that was looked into. "Path not
  // found" also answers a folder that could not be looked at (no access, a
  // link loop), so the entry is looked at by name: only a missing file counts
  // as missing, never an unreadable folder.
  if (error_ == ERROR_FILE_NOT_FOUND) return true;
  return !StoredFileExists(path_);
}

void StoredFileOpen::Close() {
  file_.reset();
}

std::vector<std::uint8_t> ReadConfigurationFile(const std::wstring& path) {
  StoredFileOpen open(path);
  return ReadConfigurationFile(open);
}

// An empty result stands for a failed read as well as for an empty file; only the log tells them
// apart. The handle is released on every way out, and the path stays usable for the messages after
// Close.
std::vector<std::uint8_t> ReadConfigurationFile(StoredFileOpen& open) {
  static constexpr const char* kName = "VELTA::BL::detail::ReadConfigurationFile";
  const std::wstring& path = open.path();
  platform::fs::File* file = open.file();
  if (file == nullptr) {
    VELTA_BL_LOG(200) << kName << " unable to open file = " << path << " , error=0x" << std::hex
                      << open.error();
    return {};
  }
  std::uint64_t size = 0;
  DWORD code = file->Size(&size);
  // The largest size accepted is 0xFFFFFFFE bytes. Anything above is reported as an arithmetic
  // overflow before memory is reserved for it.
  if (code != ERROR_SUCCESS || size >= 0xFFFFFFFFull) {
    if (code == ERROR_SUCCESS) code = ERROR_ARITHMETIC_OVERFLOW;
    VELTA_BL_LOG(200) << kName << " unable to get file size '" << path << "': error=0x" << std::hex
                      << code;
    open.Close();
    return {};
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  std::size_t read = 0;
  code = bytes.empty() ? ERROR_SUCCESS : file->Read(bytes.data(), bytes.size(), &read);
  open.Close();
  // Fewer bytes than the size just queried means the content is incomplete, so it is dropped
  // rather than returned in part.
  if (code == ERROR_SUCCESS && read != bytes.size()) code = ERROR_HANDLE_EOF;
  if (code != ERROR_SUCCESS) {
    VELTA_BL_LOG(200) << kName << " unable to read buffer from file '" << path << "': error=0x"
                      << std::hex << code;
    return {};
  }
  return bytes;
}

// Takes the source's place over the target by a move first, and by ReplaceFile if that fails. On
// success the source name is gone; when all attempts fail it throws and leaves the source where it
// was.
void TryReplaceFile(const std::wstring& target, const std::wstring& source) {
  const DWORD moved =
      platform::fs::MoveFileEx(source, target, platform::fs::MOVEFILE_REPLACE_EXISTING);
  if (moved == ERROR_SUCCESS) return;
  // The replace's own failure does not tell why the move failed (a first
  // write has no record to replace).
  VELTA_BL_LOG(300) << "VELTA::BL::detail::TryReplaceFile move failed: source='" << source
                    << "', error=0x" << std::hex << moved;
  // Makes up to four attempts, n = 3, 2, 1, 0. The first retry follows at once, the next two after
  // 25 ms each, and a failure at n = 0 throws, so the waits add up to about 50 ms.
  for (int n = 3;; --n) {
    const DWORD code =
        platform::fs::ReplaceFile(target, source, L"", platform::fs::REPLACEFILE_WRITE_THROUGH);
    if (code == ERROR_SUCCESS) return;
    if (n == 0) throw error::win32exception(code, kStorageSource, 212);
    VELTA_BL_LOG(200) << "VELTA::BL::detail::TryReplaceFile"
                      << " failed: original='" << target << "', replace=" << n << ", error=0x"
                      << std::hex << code;
    if (n < 3) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

std::shared_ptr<platform::xml::Document> ReadStoredDocument(const std::wstring& path) {
  StoredFileOpen open(path);
  return ReadStoredDocument(open);
}

// Unlike ReadConfigurationFile, this throws: win32exception when the file cannot be opened or
// read, DomError when it is empty, malformed or has no root element. LoadObjectFile turns the
// latter into a win32exception.
std::shared_ptr<platform::xml::Document> ReadStoredDocument(StoredFileOpen& open) {
  platform::fs::File* file = open.file();
  DWORD code = open.error();
  std::vector<std::uint8_t> bytes;
  std::uint64_t size = 0;
  if (file != nullptr) code = file->Size(&size);
  if (file != nullptr && code == ERROR_SUCCESS) {
    bytes.resize(static_cast<std::size_t>(size));
    std::size_t read = 0;
    if (!bytes.empty()) code = file->Read(bytes.data(), bytes.size(), &read);
    // A short read is not an error here; the buffer shrinks to what arrived and the parser judges
    // whether it is a whole document.
    if (code == ERROR_SUCCESS) bytes.resize(read);
  }
  open.Close();
  if (code != ERROR_SUCCESS) {
    throw error::win32exception(code, kStorageSource, __LINE__,
                                "cannot read " + platform::WideToUtf8(open.path()));
  }
  auto document = platform::xml::Document::Create();
  if (bytes.empty() || !document->LoadBytes(bytes.data(), bytes.size()) ||
      !document->DocumentElement()) {
    throw platform::xml::DomError(E_POINTER, document->parseError().reason);
  }
  return document;
}

std::vector<std::uint8_t> RenderStoredDocument(
    const std::wstring& root_name, const std::wstring& urn,
    const std::function<void(cctool::Serialization::IContainer&)>& write) {
  auto document = platform::xml::Document::Create();
  // The root name is pasted into markup, so it must be a valid element name; otherwise the parse
  // fails and the name becomes the error's text.
  if (!document->LoadXml(L"<" + root_name + L"/>"))
    throw platform::xml::DomError(E_INVALIDARG, root_name);
  auto root = document->DocumentElement();
  auto container = cctool::Serialization::Xml::CreateContainer(*root);
  write(*container);
  // Set after the writer has run, so the writer fills a root that does not carry the namespace
  // attribute yet.
  root->SetAttribute(L"xmlns", urn);
  return document->SaveBytes(true);
}

namespace {

// The store's folders appear at the first save into them.
void CreateFolderOf(const std::wstring& path) {
  const std::wstring folder = FolderOf(path);
  if (!folder.empty()) platform::fs::CreateDirectories(folder);
}

}  // namespace

// The reader runs inside the try, so its exceptions are logged with the type name as well. DOM
// errors leave as win32exception; other standard exceptions pass on unchanged.
void LoadObjectFile(const std::wstring& path, const std::wstring& type_name,
                    const ObjectReader& read) {
  static constexpr const char* kName = "VELTA::BL::detail::LoadSerializedObjectFromFile";
  try {
    auto document = ReadStoredDocument(path);
    auto root = document->DocumentElement();
    const std::wstring tag = root->TagName();
    // Case is ignored: a root "settings" is accepted for the type "Settings". The check comes
    // before the reader, which therefore never sees another type's document.
    if (!platform::EqualsNoCase(tag, type_name)) {
      throw std::runtime_error("invalid root name: " + platform::WideToAnsi(tag) +
                               ", expected: " + platform::WideToAnsi(type_name));
    }
    auto container = cctool::Serialization::Xml::CreateContainer(*root);
    read(*container);
  } catch (const platform::xml::DomError& e) {
    VELTA_BL_LOG(100) << kName << " failed: name = " << type_name;
    ThrowDomAsWin32(e, 184);
  } catch (const std::exception&) {
    VELTA_BL_LOG(200) << kName << " failed: name = " << type_name;
    throw;
  }
}

void SaveObjectToTemporaryFile(const std::wstring& path, const std::wstring& type_name,
                               const ObjectWriter& write) {
  try {
    // Rendering comes before any disk work, so a writer that throws leaves neither a folder nor a
    // file behind.
    const auto bytes = RenderStoredDocument(type_name, kSettingsNamespaceUrn, write);
    CreateFolderOf(path);
    WriteFileBytes(path, bytes);
  } catch (const platform::xml::DomError& e) {
    ThrowDomAsWin32(e, 150);
  } catch (const std::exception&) {
    VELTA_BL_LOG(200) << "VELTA::BL::detail::SaveSerializedObjectToTemporaryFile"
                      << " failed: object = " << type_name;
    throw;
  }
}

void SaveObjectFile(const std::wstring& path, const std::wstring& type_name,
                    const ObjectWriter& write) {
  // The temporary file lies beside the target, as "a.xml.{id}" for "a.xml", which keeps the move
  // within one folder. The fresh id keeps two saves of the same path from sharing a temporary
  // file; the last to finish its replace wins.
  const std::wstring temporary = path + L"." + NewUuidString();
  SaveObjectToTemporaryFile(temporary, type_name, write);
  TryReplaceFile(path, temporary);
}

// For the type "Foo" it writes "Foo_{id}.xml" in the data folder, moves it to "Foo.xml" and
// returns that final path. One file exists per type name, so a later save replaces the earlier
// one.
std::wstring SaveContextFile(const std::wstring& type_name, const ObjectWriter& write) {
  const std::wstring temporary = GetDataFolder() + type_name + L"_" + NewUuidString() + L".xml";
  const std::wstring target = GetDataFolder() + type_name + L".xml";
  SaveObjectToTemporaryFile(temporary, type_name, write);
  TryReplaceFile(target, temporary);
  VELTA_BL_LOG(400) << "VELTA::BL::detail::SaveContext"
                    << " successfully finished: name = " << type_name;
  return target;
}

}  // namespace detail
}  // namespace VELTA::BL
