/*
 * Builds one cabinet folder in memory from the entries and writes it out in a single call, so
 * nothing reaches the disk until every entry has been added.
 */
#include "installer/ca/pindra/testing/cabinet_fixture.h"

#include <libgcab.h>

namespace installer::testing {

bool WriteCabinet(const std::filesystem::path& file, const std::vector<CabEntry>& entries) {
  GCabCabinet* cabinet = gcab_cabinet_new();
  GCabFolder* folder = gcab_folder_new(GCAB_COMPRESSION_MSZIP);
  GDateTime* date = g_date_time_new_utc(2024, 3, 5, 6, 7, 8);
  for (const auto& e : entries) {
    GBytes* bytes = g_bytes_new(e.content.data(), e.content.size());
    GCabFile* entry = gcab_file_new_with_bytes(e.name.c_str(), bytes);
    gcab_file_set_date_time(entry, date);
    gcab_file_set_attributes(entry, e.attributes);
    if (!gcab_folder_add_file(folder, entry, FALSE, nullptr, nullptr)) return false;
    // The folder holds its own reference to the entry, and the entry to its bytes, so the local
    // ones are dropped here.
    g_object_unref(entry);
    g_bytes_unref(bytes);
  }
  g_date_time_unref(date);
  if (!gcab_cabinet_add_folder(cabinet, folder, nullptr)) return false;
  // An existing file at this path is replaced, with no backup copy kept.
  GFile* out = g_file_new_for_path(file.c_str());
  GFileOutputStream* stream =
      g_file_replace(out, nullptr, FALSE, G_FILE_CREATE_NONE, nullptr, nullptr);
  if (stream == nullptr) return false;
  const bool written = gcab_cabinet_write_simple(cabinet, G_OUTPUT_STREAM(stream), nullptr, nullptr,
                                                 nullptr, nullptr);
  g_output_stream_close(G_OUTPUT_STREAM(stream), nullptr, nullptr);
  g_object_unref(stream);
  g_object_unref(out);
  g_object_unref(folder);
  g_object_unref(cabinet);
  return written;
}

}  // namespace installer::testing
