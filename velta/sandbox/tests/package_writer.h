// Test support: tar packages written with the archive library's writer.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace sandbox_testing {

using Members = std::vector<std::pair<std::string, std::string>>;

// Writes the members in order as a ustar archive, with pax headers only for
// what ustar cannot hold (names above its limits); gzip-compressed when asked.
inline bool WritePackage(const std::filesystem::path& file, const Members& members,
                         bool gzip = false) {
  std::filesystem::create_directories(file.parent_path());
  archive* writer = archive_write_new();
  archive_write_set_format_pax_restricted(writer);
  if (gzip) archive_write_add_filter_gzip(writer);
  bool ok = archive_write_open_filename(writer, file.c_str()) == ARCHIVE_OK;
  for (const auto& [name, data] : members) {
    if (!ok) break;
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_size(entry, static_cast<la_int64_t>(data.size()));
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    ok = archive_write_header(writer, entry) == ARCHIVE_OK &&
         archive_write_data(writer, data.data(), data.size()) ==
             static_cast<la_ssize_t>(data.size());
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  return ok;
}

}  // namespace sandbox_testing
