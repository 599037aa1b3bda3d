// The settings store on disk: the product data folder and its layout, the
// document form of a stored object (root element named after the object,
// carrying the store's namespace URN), loading with a checked root element and
// saving through a temporary file that is flushed and then moved onto the
// target, so that a crash or a failed save never leaves a damaged or empty file.
//
// Only a missing file counts as missing: any other failure to look at or read
// a file is reported as an error, so that no caller answers it by writing
// defaults over a file it could not read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "extlib/cctool/include/cctool/serialization/container.h"
#include "settings/namespace_urns.h"
#include "settings/serialization/conventions.h"

namespace platform::fs {
class File;
}  // namespace platform::fs

namespace platform::xml {
class Document;
class DomError;
}  // namespace platform::xml

namespace VELTA::BL {

// The common application-data folder, ending with a backslash.
std::wstring GetCommonAppDataFolder();
// <common application data>\Lumetrica Lab\Ostrel Agent\4.0\ (VELTAAPPDATA).
std::wstring GetProductDataFolder();
std::wstring GetSettingsFolder();   // + "Settings\"
std::wstring GetPolicyFolder();     // + "Policy\"
std::wstring GetDataFolder();       // + "Data\"
std::wstring GetKillChainFolder();  // GetDataFolder() + "killchain\"
std::wstring GetDetectsFolder();    // GetKillChainFolder() + "detects\"
std::wstring GetTasksFolder();      // + "Tasks\"
std::wstring GetTempFolder();       // + "Temp\"
std::wstring GetTempTasksFolder();  // + "Temp\Tasks\"
std::wstring GetQornFolder();       // + "Qorn\": the signature-key component's data

// Sets the environment variable VELTAAPPDATA to the product data folder
// (without its closing backslash), which the default paths of the settings use.
void SetProductDataFolderVariable();

namespace detail {

// A DOM failure as error::win32exception with its code and description,
// naming the store's source and the given line.
[[noreturn]] void ThrowDomAsWin32(const platform::xml::DomError& error, int line);

// The source file named by the store's errors.
inline constexpr const char* kStorageSource = "velta\\detail\\settingsmanager\\StorageApi_win";

// Task folders are named only through PersistentTaskFolder and
// TemporaryTaskFolder (task_store.h), which accept GUID task ids alone.

// "{" + a new UUID in lower case + "}".
std::wstring NewUuidString();

// The unqualified class name of a stored type from its run-time type name.
std::wstring TypeNameFromRtti(const char* mangled);
template <class T>
std::wstring TypeName() {
  return TypeNameFromRtti(typeid(T).name());
}

template <class T>
std::wstring ContextFilePath() {
  return GetDataFolder() + TypeName<T>() + L".xml";
}

// Whether the file (or anything of that name) exists. Only "not found"
// answers false; any other failure throws error::win32exception with its code.
bool StoredFileExists(const std::wstring& path);

// Creates or truncates the file without sharing, writes all bytes and flushes
// them to the disk. error::win32exception "cannot create file" or "cannot
// write file" with the Win32 code.
void WriteFileBytes(const std::wstring& path, const std::vector<std::uint8_t>& bytes);

// A stored file opened once for reading, with other readers and a save that
// replaces it allowed. A read that finds the file missing needs no look
// before the open: the open's own answer tells.
class StoredFileOpen {
 public:
  explicit StoredFileOpen(const std::wstring& path);
  ~StoredFileOpen();
  StoredFileOpen(const StoredFileOpen&) = delete;
  StoredFileOpen& operator=(const StoredFileOpen&) = delete;

  // Whether the open found no file. When the open failed with anything but
  // ERROR_FILE_NOT_FOUND, the entry is looked at as StoredFileExists does:
  // a failure to look at it throws that check's error, a missing entry
  // answers true, and an entry that exists leaves the open's own failure for
  // the reader to report.
  bool FoundNoFile() const;

  const std::wstring& path() const { return path_; }
  // The open file, null when the open failed with error().
  platform::fs::File* file() const { return file_.get(); }
  std::uint32_t error() const { return error_; }
  // Closes the file (the readers below do once they have read it).
  void Close();

 private:
  std::wstring path_;
  std::unique_ptr<platform::fs::File> file_;
  std::uint32_t error_ = 0;
};

// The whole file, read with other readers allowed; empty on any failure,
// which is logged. Never throws.
std::vector<std::uint8_t> ReadConfigurationFile(const std::wstring& path);
// The same from an open made before; the file is closed once read.
std::vector<std::uint8_t> ReadConfigurationFile(StoredFileOpen& open);

// Moves source onto target, replacing it: one move, then up to four replace
// attempts (the last two after 25 ms pauses). error::win32exception (line 212)
// when every attempt failed; the source then stays where it is.
void TryReplaceFile(const std::wstring& target, const std::wstring& source);

// Reads and parses a stored document. A file that cannot be read throws
// error::win32exception with the read's Win32 code; an empty, truncated or
// not well-formed file throws platform::xml::DomError E_POINTER.
std::shared_ptr<platform::xml::Document> ReadStoredDocument(const std::wstring& path);
// The same from an open made before; the file is closed once read.
std::shared_ptr<platform::xml::Document> ReadStoredDocument(StoredFileOpen& open);

// The document of an object: a root element named root_name carrying xmlns =
// urn, filled by write, as indented UTF-8.
std::vector<std::uint8_t> RenderStoredDocument(
    const std::wstring& root_name, const std::wstring& urn,
    const std::function<void(cctool::Serialization::IContainer&)>& write);

using ObjectReader = std::function<void(const cctool::Serialization::IContainer&)>;
using ObjectWriter = std::function<void(cctool::Serialization::IContainer&)>;

// The type-independent parts of the templates below.
void LoadObjectFile(const std::wstring& path, const std::wstring& type_name,
                    const ObjectReader& read);
void SaveObjectToTemporaryFile(const std::wstring& path, const std::wstring& type_name,
                               const ObjectWriter& write);
void SaveObjectFile(const std::wstring& path, const std::wstring& type_name,
                    const ObjectWriter& write);
std::wstring SaveContextFile(const std::wstring& type_name, const ObjectWriter& write);

// A T read from the file; the root element must be named after T (letter case
// aside): std::runtime_error "invalid root name: X, expected: T" otherwise.
template <class T>
T LoadSerializedObjectFromFile(const std::wstring& path) {
  T object{};
  LoadObjectFile(path, TypeName<T>(), [&](const cctool::Serialization::IContainer& c) {
    Settings::Deserialize(object, c);
  });
  return object;
}

template <class T>
void SaveSerializedObjectToTemporaryFile(const T& object, const std::wstring& path) {
  SaveObjectToTemporaryFile(path, TypeName<T>(), [&](cctool::Serialization::IContainer& c) {
    Settings::Serialize(object, c);
  });
}

// Writes path + "." + UUID, then moves it onto path.
template <class T>
void SaveSerializedObject(const std::wstring& path, const T& object) {
  SaveObjectFile(path, TypeName<T>(),
                 [&](cctool::Serialization::IContainer& c) { Settings::Serialize(object, c); });
}

// Stores a context record in the data folder; returns the stored file's path.
template <class T>
std::wstring SaveContext(const T& object) {
  return SaveContextFile(
      TypeName<T>(), [&](cctool::Serialization::IContainer& c) { Settings::Serialize(object, c); });
}

// The stored context record; a missing file is created with the defaults.
template <class T>
T LoadContext() {
  const std::wstring path = ContextFilePath<T>();
  if (!StoredFileExists(path)) {
    T object{};
    SaveContext(object);
    return object;
  }
  return LoadSerializedObjectFromFile<T>(path);
}

}  // namespace detail
}  // namespace VELTA::BL
