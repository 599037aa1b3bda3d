/*
 * Copies the rows of two package tables into vectors, so callers work on plain data after
 * construction. The base class opens the database and loops over the rows; each derived class
 * names its table and turns one record into an entry.
 */
#include "nelmor/table_reader.h"

#include "installer/ca/common/setup.h"

namespace setup::table {

namespace msi = platform::msi;

TableReader::TableReader(MSIHANDLE install, logger::ILog& log)
    : log_(L"", log), install_(install) {}

bool TableReader::DoesTableExist(const std::shared_ptr<Database>& database) {
  if (database->TableExists(TableName())) return true;
  logger::ScopedLogger log(L"setup::table::TableReader::DoesTableExist", log_);
  log.Log(L"There is no '" + TableName() + L"' table.");
  return false;
}

void TableReader::ReadAll() {
  const auto database = std::make_shared<Database>(msi::MsiGetActiveDatabase(install_), false);
  // Without the table info_ stays null, so Column must not be called; the reader just has no rows.
  if (!DoesTableExist(database)) return;
  info_ = std::make_shared<TableInfo>(database, TableName());
  const auto view = database->OpenView(info_->select_query());
  view->Execute();
  while (const auto record = view->Fetch()) Fetch(*record);
}

PatchPackageReader::PatchPackageReader(MSIHANDLE install, logger::ILog& log)
    : TableReader(install, log) {
  // ReadAll calls the virtual TableName and Fetch, so it runs here and not in the base
  // constructor, where they would not yet reach this class.
  ReadAll();
}

void PatchPackageReader::Fetch(const Record& record) {
  logger::ScopedLogger log(L"setup::table::PatchPackageReader::Fetch", log_);
  // Formatting resolves references such as [FIX2] from the install's properties before the code is
  // stored.
  const std::wstring patch_id = Format(install_, record.GetString(Column(L"PatchId")));
  patch_ids_.push_back(patch_id);
  log.Log(L"The patch row '" + patch_id + L"' details was successfully read.");
}

NelmorReader::NelmorReader(MSIHANDLE install, logger::ILog& log) : TableReader(install, log) {
  ReadAll();
}

void NelmorReader::Fetch(const Record& record) {
  logger::ScopedLogger log(L"setup::table::NelmorReader::Fetch", log_);
  NelmorRow row;
  row.PatchId = Format(install_, record.GetString(Column(L"PatchId")));
  row.Name = record.GetString(Column(L"Name"));
  const int attributes = msi::MsiRecordGetInteger(record.handle(), Column(L"Attributes"));
  // A null cell becomes 0, so bit 0 is clear and the patch is public.
  row.Attributes = attributes == msi::MSI_NULL_INTEGER ? 0 : attributes;
  rows_.push_back(row);
  log.Log(L"The patch row '" + row.Name + L"' details was successfully read.");
}

}  // namespace setup::table
