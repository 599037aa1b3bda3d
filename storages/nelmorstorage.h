// The patch information store "nelmor.dat": the patches the last update
// offered (table "available") and one record per patching run (table
// "patches"). The store keeps only its path; every operation opens its own
// connection and closes it before returning.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "extlib/cctool/include/cctool/opl/schema.h"

namespace VELTA::Storages {

struct NelmorStorageSchema;

// One patching run, keyed by the run's runtime id.
struct _PatchingInfo {
  using opl_schema = NelmorStorageSchema;
  std::int64_t id = -1;  // the row id; -1 until stored
  std::wstring rtid = NilRuntimeId();
  std::int64_t stime = 0;
  std::int64_t ftime = 0;
  std::uint32_t stage = 0;
  bool reboot = false;
  std::uint32_t err_code = 0;
  std::uint32_t ierr_code = 0;
  std::wstring patch;      // ";"-separated patch codes that were applied
  std::wstring antipatch;  // ";"-separated patch codes that were recalled

  // The text of the nil GUID, the runtime id of a record made without one.
  static std::wstring NilRuntimeId();
};

// One patch or maintenance pack the last update offered.
struct _Nelmor {
  using opl_schema = NelmorStorageSchema;
  std::int64_t id = -1;
  std::wstring uid;
  std::int32_t type = 0;
  std::wstring file_name;
  std::wstring display_name;
  std::wstring more_info_url;
  std::int64_t install_date = 0;
};

struct NelmorStorageSchema : cctool::opl::schema<NelmorStorageSchema> {
  using table_types = std::tuple<_PatchingInfo, _Nelmor>;
  static mapping<_PatchingInfo> describe(cctool::opl::table_of<_PatchingInfo>);
  static mapping<_Nelmor> describe(cctool::opl::table_of<_Nelmor>);
};

// Database failures raise VELTA::StorageError with SQLite's code and the
// database layer's text; other failures VELTA::ProductError -1 with their text.
class NelmorStorage {
 public:
  explicit NelmorStorage(std::wstring path) : path_(std::move(path)) {}

  const std::wstring& path() const { return path_; }

  // Creates the file and both tables when missing; with `hide` the file gets
  // the hidden attribute (best effort).
  void Create(bool hide);
  // Whether the file holds both tables. Never raises: a failure is logged at
  // 300 on "storage" and gives false.
  bool Open(bool hide);

  // In the table's natural order; a failure ends the read and gives the
  // records read so far.
  std::vector<_Nelmor> ReadAvailable() const;
  std::vector<_PatchingInfo> ReadPatching() const;

  void AddAvailable(const _Nelmor& record);
  void ClearAvailable();
  // A runtime id that is not stored raises ProductError
  // "eof query<R,DBTypes>::top".
  void RemovePatching(const std::wstring& rtid);
  // Rewrites the record of the same runtime id; none stored changes nothing.
  void UpdatePatching(const _PatchingInfo& record);
  // Empties both tables in one transaction.
  void Clear();

  // The names the agent's processing of applied patches uses.
  std::vector<_Nelmor> ReadAvailablePatches() const { return ReadAvailable(); }
  std::vector<_PatchingInfo> ReadAppliedPatches() const { return ReadPatching(); }
  void RemoveAppliedPatch(const std::wstring& rtid) { RemovePatching(rtid); }
  void UpdateAppliedPatch(const _PatchingInfo& record) { UpdatePatching(record); }

 private:
  std::wstring path_;
};

}  // namespace VELTA::Storages
