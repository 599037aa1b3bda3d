// Readers and temporary-row writers of the package's own tables, and the
// session operations their users share (new row keys, component action
// class, the setup result code).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "installer/ca/common/database.h"
#include "installer/ca/common/setup.h"

namespace setup::tables {

// The WHERE clause of a reader's query and the values its '?' markers take,
// in order: values never become part of the query's text.
struct Filter {
  Filter() = default;
  // A clause without values.
  Filter(std::wstring clause) : clause(std::move(clause)) {}  // NOLINT(runtime/explicit)
  Filter(const wchar_t* clause) : clause(clause) {}           // NOLINT(runtime/explicit)
  std::wstring clause;
  std::vector<std::wstring> values;
};

class Table {
 public:
  Table(Session& session, const std::wstring& name, const Filter& condition = {});
  Table(std::shared_ptr<Database> database, logging::ILog& log, const std::wstring& name,
        const Filter& condition = {});
  virtual ~Table() = default;

  // Empty after the last row.
  std::shared_ptr<Record> Next();
  std::wstring Text(const Record& row, const std::wstring& column) const;
  const TableInfo& info() const { return *info_; }

  // " WHERE `column`=?" with the value bound to the marker. A value holding a
  // quote (', ", `) or a control character names no row of a package table:
  // it throws kInvalidDataCode before any view opens.
  static Filter Condition(const std::wstring& column, const std::wstring& value);

 protected:
  logging::ILog& log_;
  std::shared_ptr<Database> database_;
  std::shared_ptr<TableInfo> info_;
  std::shared_ptr<View> view_;

 private:
  void Open(const std::wstring& name, const Filter& condition);
};

struct MoveFileRow {
  std::wstring FileKey, Component_, SourceName, DestName, SourceFolder, DestFolder;
  int Options = 0;
};

struct RemoveFileRow {
  std::wstring FileKey, Component_, FileName, DirProperty;
  int InstallMode = 0;
};

struct CustomActionRow {
  std::wstring Action, Type, Source, Target;
};

class MoveFileW : public Table {
 public:
  explicit MoveFileW(Session& session) : Table(session, L"MoveFile") {}
  void AddRow(const MoveFileRow& row);
};

class RemoveFile : public Table {
 public:
  explicit RemoveFile(Session& session) : Table(session, L"RemoveFile") {}
  void AddRow(const RemoveFileRow& row);
};

class CustomAction : public Table {
 public:
  explicit CustomAction(Session& session) : Table(session, L"CustomAction") {}
  void AddTemporaryRow(const CustomActionRow& row);
};

class CreateFolder : public Table {
 public:
  struct Entry {
    std::wstring directory, path, component;
  };
  CreateFolder(Session& session, const Filter& condition = {});
  std::vector<Entry> entries;
};

class Component : public Table {
 public:
  struct Entry {
    std::wstring component, directory;
  };
  Component(Session& session, const Filter& condition = {});
  std::vector<Entry> entries;
};

class File : public Table {
 public:
  struct Entry {
    std::wstring file, component, file_name, full_path;
  };
  File(Session& session, const Filter& condition = {});
  std::vector<Entry> entries;
};

class Feature : public Table {
 public:
  explicit Feature(Session& session);
  std::vector<std::wstring> names;
};

// A table with the columns of the installer's Registry table; texts as stored.
class Registry : public Table {
 public:
  struct Row {
    std::wstring Registry, Root, Key, Name, Value, Component_;
    // "Registry:..., Root:..., Key:..., Name:..., Value..., Component_..."
    std::wstring Text() const;
  };
  Registry(Session& session, const std::wstring& table, const Filter& filter = {});
  std::vector<Row> rows() const { return rows_; }

 private:
  std::vector<Row> rows_;
};

// 32 upper-case hexadecimal characters of a new random UUID.
std::wstring NewTemporaryRowKey();

// 3 reinstall, 2 remove, 1 install, 0 unknown.
enum ComponentActionClass { kUnknown = 0, kInstall = 1, kRemove = 2, kReinstall = 3 };
int GetComponentActionClass(MSIHANDLE install, const std::wstring& component);
// Classifies an (installed, action) state pair.
int ClassifyComponentStates(int installed, int action);

}  // namespace setup::tables

namespace setup {
// SetupResultCode: empty gives 0, a text that is not a 16-bit number 900.
unsigned short GetFailCode(MSIHANDLE install);
void SetFailCode(MSIHANDLE install, unsigned short code);
}  // namespace setup
