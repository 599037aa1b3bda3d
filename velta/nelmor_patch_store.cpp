/*
 * Adapts the patch database to the AppliedPatchStore interface by converting between storage rows
 * and the records the rest of the program uses. Opening first tries the path with a temporary
 * storage object and then returns a store that holds its own storage over the same path. Applied
 * patches pass through the two conversion functions in either direction, while available patches
 * are only read.
 */
#include "velta/nelmor_patch_store.h"

#include <utility>
#include <vector>

#include "storages/nelmorstorage.h"

namespace VELTA::BL {

namespace {

// The State given to codes from a row's patch text; those from its antipatch text get kRecall.
constexpr std::int32_t kPatch = 2;
constexpr std::int32_t kRecall = 3;

void AppendCodes(const std::wstring& text, std::int32_t state,
                 Settings::RecordList<Settings::Nelmor>& list) {
  // Splits at semicolons and skips empty pieces. "A;;B" adds A, finds nothing at 2, adds B from 3
  // to 4, then stops as 5 exceeds the size 4.
  for (std::size_t at = 0; at <= text.size();) {
    // Without a further semicolon find gives npos, which min cuts to the text's end so the last
    // piece is taken too.
    const std::size_t end = std::min(text.find(L';', at), text.size());
    if (end > at) {
      auto entry = std::make_shared<Settings::Nelmor>(text.substr(at, end - at));
      entry->State = state;
      list.push_back(std::move(entry));
    }
    // Steps over the separator; after the last piece this passes the size and ends the loop.
    at = end + 1;
  }
}

class NelmorPatchStore : public AppliedPatchStore {
 public:
  explicit NelmorPatchStore(const std::wstring& path) : storage_(path) {}

  std::vector<AppliedPatchRecord> ReadAppliedPatches() override {
    std::vector<AppliedPatchRecord> records;
    for (const auto& row : storage_.ReadAppliedPatches())
      records.push_back(ToAppliedPatchRecord(row));
    return records;
  }
  void RemoveAppliedPatch(const std::wstring& rtid) override { storage_.RemoveAppliedPatch(rtid); }
  void UpdateAppliedPatch(const AppliedPatchRecord& record) override {
    storage_.UpdateAppliedPatch(ToPatchingInfo(record));
  }
  Settings::RecordList<Settings::Nelmor> ReadAvailablePatches() override {
    Settings::RecordList<Settings::Nelmor> list;
    for (const auto& row : storage_.ReadAvailablePatches()) {
      auto entry = std::make_shared<Settings::Nelmor>(row.uid);
      // The state comes from the row as stored, unlike AppendCodes, where the caller chooses it.
      entry->State = row.type;
      entry->Name = row.file_name;
      entry->DisplayName = row.display_name;
      entry->MoreInfoUrl = row.more_info_url;
      entry->InstallDate = row.install_date;
      list.push_back(std::move(entry));
    }
    return list;
  }

 private:
  Storages::NelmorStorage storage_;
};

}  // namespace

AppliedPatchRecord ToAppliedPatchRecord(const Storages::_PatchingInfo& row) {
  AppliedPatchRecord record;
  record.rtid = row.rtid;
  // A value with its top bit set turns negative here; the unsigned cast in ToPatchingInfo restores
  // the same bits.
  record.stage = static_cast<std::int32_t>(row.stage);
  record.reboot_required = row.reboot;
  record.error_code = static_cast<std::int32_t>(row.err_code);
  record.internal_error_code = static_cast<std::int32_t>(row.ierr_code);
  record.patch = row.patch;
  record.antipatch = row.antipatch;
  record.start_time = row.stime;
  record.finish_time = row.ftime;
  // Both texts fill one list, patches before recalls, so State is what tells the entries apart.
  // The raw texts are kept beside it for writing back.
  AppendCodes(row.patch, kPatch, record.patches);
  AppendCodes(row.antipatch, kRecall, record.patches);
  return record;
}

Storages::_PatchingInfo ToPatchingInfo(const AppliedPatchRecord& record) {
  Storages::_PatchingInfo row;
  row.rtid = record.rtid;
  row.stage = static_cast<std::uint32_t>(record.stage);
  row.reboot = record.reboot_required;
  row.err_code = static_cast<std::uint32_t>(record.error_code);
  row.ierr_code = static_cast<std::uint32_t>(record.internal_error_code);
  row.stime = record.start_time;
  row.ftime = record.finish_time;
  // The texts as the record holds them; a record made without them gives
  // its lists joined again.
  row.patch = record.patch;
  row.antipatch = record.antipatch;
  return row;
}

std::unique_ptr<AppliedPatchStore> NelmorPatchStoreOpener::Open(const std::wstring& path) {
  Storages::NelmorStorage storage(path);
  // This storage only tests the path and is gone on return; a failed open gives the caller nullptr
  // instead of a store.
  if (!storage.Open(true)) return nullptr;
  return std::make_unique<NelmorPatchStore>(path);
}

}  // namespace VELTA::BL
