#include "installer/ca/pindra/cabinet_reader.h"

#include <libgcab.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/handle_info.h"
#include "platform/fs/path.h"
#include "tool/system/error.h"

namespace mszip {

namespace {

template <typename T>
struct GObjectDeleter {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectDeleter<T>>;

// The entry name below the destination: '/' for '\', one leading separator
// dropped; empty for a name that would leave the destination.
std::string RelativeName(const std::string& entry) {
  std::string name = entry;
  if (!name.empty() && (name[0] == '\\' || name[0] == '/')) name.erase(0, 1);
  for (char& c : name)
    if (c == '\\') c = '/';
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string part = name.substr(start, end - start);
    if (part == ".." || (part.size() == 2 && part[1] == ':')) return {};
    start = end + 1;
  }
  if (name.empty() || name[0] == '/') return {};
  return name;
}

// What one cabinet may hold.
constexpr std::size_t kMaxEntries = 100000;
constexpr guint32 kMaxEntrySize = 16u * 1024 * 1024;

struct Entry {
  std::string windows_path;   // destination + entry name
  GDateTime* date = nullptr;  // the cabinet's DOS date, owned by the file
  guint32 attributes = 0;
};

struct ExtractState {
  std::vector<Entry> entries;
  bool refused = false;
};

gboolean NameEntry(GCabFile* file, gpointer data) {
  auto* state = static_cast<ExtractState*>(data);
  const std::string name = RelativeName(gcab_file_get_name(file));
  if (name.empty()) {
    state->refused = true;
    return FALSE;
  }
  gcab_file_set_extract_name(file, name.c_str());
  return TRUE;
}

}  // namespace

cabinet_reader::cabinet_reader(std::string cabinet) : cabinet_(std::move(cabinet)) {}

cabinet_reader::~cabinet_reader() = default;

bool cabinet_reader::Extract(const std::string& destination_text) {
  const std::size_t split = cabinet_.find_last_of("\\/");
  if (split == std::string::npos) throw std::invalid_argument(cabinet_);
  if (destination_text.empty()) throw std::invalid_argument("argument is empty");
  std::string destination = destination_text;
  if (destination.back() != '\\' && destination.back() != '/') destination += '\\';

  const std::wstring cabinet_wide = platform::Utf8ToWide(cabinet_);
  const std::wstring destination_wide = platform::Utf8ToWide(destination);
  DWORD path_error = 0;
  const auto host_cabinet = platform::fs::TryToHostPath(cabinet_wide, &path_error);
  if (!host_cabinet) return false;

  GPtr<GFile> input_file(g_file_new_for_path(host_cabinet->c_str()));
  GPtr<GFileInputStream> input(g_file_read(input_file.get(), nullptr, nullptr));
  if (!input) return false;
  GPtr<GCabCabinet> cabinet(gcab_cabinet_new());
  if (!gcab_cabinet_load(cabinet.get(), G_INPUT_STREAM(input.get()), nullptr, nullptr))
    return false;

  // Bounds first, before anything is written: a cabinet from the package
  // still must not fill the disk.
  GPtrArray* folders = gcab_cabinet_get_folders(cabinet.get());
  std::size_t count = 0;
  for (guint f = 0; f < folders->len; ++f) {
    GSList* files = gcab_folder_get_files(static_cast<GCabFolder*>(g_ptr_array_index(folders, f)));
    bool within = true;
    for (GSList* item = files; item != nullptr && within; item = item->next) {
      within = ++count <= kMaxEntries &&
               gcab_file_get_size(static_cast<GCabFile*>(item->data)) <= kMaxEntrySize;
    }
    g_slist_free(files);
    if (!within) return false;
  }

  // Every entry's folders first, as the files come out one by one.
  ExtractState state;
  for (guint f = 0; f < folders->len; ++f) {
    GSList* files = gcab_folder_get_files(static_cast<GCabFolder*>(g_ptr_array_index(folders, f)));
    for (GSList* item = files; item != nullptr; item = item->next) {
      auto* file = static_cast<GCabFile*>(item->data);
      const std::string name = RelativeName(gcab_file_get_name(file));
      if (name.empty()) {
        g_slist_free(files);
        return false;
      }
      std::string windows = destination + name;
      for (char& c : windows)
        if (c == '/') c = '\\';
      const std::size_t folder_end = windows.rfind('\\');
      if (folder_end != std::string::npos && folder_end + 1 > destination.size()) {
        const std::wstring folder = platform::Utf8ToWide(windows.substr(0, folder_end));
        if (const DWORD rc = platform::fs::CreateDirectories(folder); rc != ERROR_SUCCESS)
          throw error::win32exception(rc, "installer/ca/pindra/cabinet_reader", __LINE__,
                                      "CreateDirectory failed");
      }
      state.entries.push_back(
          {windows, gcab_file_get_date_time(file), gcab_file_get_attributes(file)});
    }
    g_slist_free(files);
  }
  if (const DWORD rc = platform::fs::CreateDirectories(destination_wide); rc != ERROR_SUCCESS)
    throw error::win32exception(rc, "installer/ca/pindra/cabinet_reader", __LINE__,
                                "CreateDirectory failed");

  const auto host_destination = platform::fs::TryToHostPath(destination_wide, &path_error);
  if (!host_destination) return false;
  GPtr<GFile> target(g_file_new_for_path(host_destination->c_str()));
  const gboolean extracted =
      gcab_cabinet_extract_simple(cabinet.get(), target.get(), NameEntry, &state, nullptr, nullptr);

  // Each file keeps the cabinet's date (local time) as creation and write
  // time, and of its attributes only the archive bit.
  for (Entry& entry : state.entries) {
    const std::wstring path = platform::Utf8ToWide(entry.windows_path);
    if (entry.date != nullptr) {
      SYSTEMTIME local;
      local.wYear = static_cast<WORD>(g_date_time_get_year(entry.date));
      local.wMonth = static_cast<WORD>(g_date_time_get_month(entry.date));
      local.wDay = static_cast<WORD>(g_date_time_get_day_of_month(entry.date));
      local.wHour = static_cast<WORD>(g_date_time_get_hour(entry.date));
      local.wMinute = static_cast<WORD>(g_date_time_get_minute(entry.date));
      local.wSecond = static_cast<WORD>(g_date_time_get_second(entry.date));
      g_date_time_unref(entry.date);
      const HANDLE handle = platform::fs::CreateFileW(
          path, platform::fs::GENERIC_READ | platform::fs::GENERIC_WRITE,
          platform::fs::FILE_SHARE_READ, nullptr, platform::fs::OPEN_EXISTING, 0, nullptr);
      if (handle != INVALID_HANDLE_VALUE) {
        if (const auto local_time = platform::SystemTimeToFileTime(local)) {
          const FILETIME utc = platform::ToFileTime(platform::LocalFileTimeToFileTime(*local_time));
          platform::fs::SetFileTime(handle, &utc, nullptr, &utc);
        }
        platform::CloseHandle(handle);
      }
    }
    const DWORD archive = entry.attributes & platform::fs::FILE_ATTRIBUTE_ARCHIVE;
    platform::fs::SetFileAttributes(path, archive ? archive : platform::fs::FILE_ATTRIBUTE_NORMAL);
  }
  return extracted && !state.refused;
}

}  // namespace mszip
