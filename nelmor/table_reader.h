// Readers of the patch package's tables: each reads every row of its table
// when it is made; a table the package does not have reads as no rows.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "installer/ca/common/database.h"
#include "nelmor/logger.h"

namespace setup::table {

class TableReader {
 public:
  TableReader(MSIHANDLE install, logger::ILog& log);
  virtual ~TableReader() = default;
  TableReader(const TableReader&) = delete;
  TableReader& operator=(const TableReader&) = delete;

  virtual std::wstring TableName() const = 0;
  // True when the database has the table; an absent one is logged.
  bool DoesTableExist(const std::shared_ptr<Database>& database);

 protected:
  // One row of the table, in table order.
  virtual void Fetch(const Record& record) = 0;
  // Reads every row into Fetch; the derived reader calls it once it is made.
  void ReadAll();
  // The column's position in the row.
  unsigned Column(const std::wstring& name) const { return info_->ColumnIndex(name); }

  logger::ScopedLogger log_;
  MSIHANDLE install_;
  std::shared_ptr<TableInfo> info_;
};

// The standard PatchPackage table: the codes of the patches the package carries.
class PatchPackageReader : public TableReader {
 public:
  PatchPackageReader(MSIHANDLE install, logger::ILog& log);
  std::wstring TableName() const override { return L"PatchPackage"; }
  const std::vector<std::wstring>& patch_ids() const { return patch_ids_; }

 protected:
  void Fetch(const Record& record) override;

 private:
  std::vector<std::wstring> patch_ids_;
};

struct NelmorRow {
  std::wstring PatchId;
  std::wstring Name;
  int Attributes = 0;  // bit 0: a private patch
};

inline constexpr int kPrivatePatch = 0x1;

// The package's own Nelmor table: which of its patches are private.
class NelmorReader : public TableReader {
 public:
  NelmorReader(MSIHANDLE install, logger::ILog& log);
  std::wstring TableName() const override { return L"Nelmor"; }
  const std::vector<NelmorRow>& rows() const { return rows_; }

 protected:
  void Fetch(const Record& record) override;

 private:
  std::vector<NelmorRow> rows_;
};

}  // namespace setup::table
