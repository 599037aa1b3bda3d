#include "installer/ca/common/tables.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <cwctype>
#include <locale>
#include <sstream>

#include "installer/ca/common/helpers.h"

namespace setup::tables {

namespace msi = platform::msi;

Table::Table(Session& session, const std::wstring& name, const Filter& condition)
    : log_(session.log), database_(session.GetDatabase()) {
  Open(name, condition);
}

Table::Table(std::shared_ptr<Database> database, logging::ILog& log, const std::wstring& name,
             const Filter& condition)
    : log_(log), database_(std::move(database)) {
  Open(name, condition);
}

void Table::Open(const std::wstring& name, const Filter& condition) {
  if (!database_->TableExists(name))
    throw Exception(HRESULT_FROM_WIN32(msi::ERROR_INVALID_TABLE),
                    L"There is no '" + name + L"' table.");
  info_ = std::make_shared<TableInfo>(database_, name);
  view_ = database_->OpenView(info_->select_query() + condition.clause);
  if (condition.values.empty()) {
    view_->Execute();
    return;
  }
  Record values = Record::Create(static_cast<unsigned>(condition.values.size()));
  for (std::size_t i = 0; i < condition.values.size(); ++i)
    values.SetString(static_cast<unsigned>(i + 1), condition.values[i]);
  view_->Execute(&values);
}

std::shared_ptr<Record> Table::Next() {
  return view_->Fetch();
}

std::wstring Table::Text(const Record& row, const std::wstring& column) const {
  return row.GetString(info_->ColumnIndex(column));
}

Filter Table::Condition(const std::wstring& column, const std::wstring& value) {
  for (wchar_t c : value) {
    if (c == L'\'' || c == L'"' || c == L'`' || c < 0x20 || c == 0x7F)
      throw Exception(kInvalidDataCode,
                      L"The value for column '" + column + L"' is not a key of a package table.");
  }
  for (wchar_t c : column) {
    if (c == L'`' || c < 0x20)
      throw Exception(kInvalidDataCode, L"'" + column + L"' is not a column name.");
  }
  Filter filter(L" WHERE `" + column + L"`=?");
  filter.values.push_back(value);
  return filter;
}

void MoveFileW::AddRow(const MoveFileRow& row) {
  logging::ScopedLogger log(L"setup::tables::MoveFileW::AddRow", log_);
  try {
    log.Log(L"Add record to MoveFile table: " + row.FileKey + L", " + row.Component_ + L", " +
            row.SourceName + L", " + row.DestName + L", " + row.SourceFolder + L", " +
            row.DestFolder + L", " + ntos(static_cast<std::int32_t>(row.Options)));
  } catch (const std::exception&) {
    log.Log(L"Warning: failed to log MoveFile table record!");
  }
  Record record = Record::Create(static_cast<unsigned>(info_->columns().size()));
  record.SetString(info_->ColumnIndex(L"FileKey"), row.FileKey);
  record.SetString(info_->ColumnIndex(L"Component_"), row.Component_);
  record.SetString(info_->ColumnIndex(L"SourceName"), row.SourceName);
  record.SetString(info_->ColumnIndex(L"DestName"), row.DestName);
  record.SetString(info_->ColumnIndex(L"SourceFolder"), row.SourceFolder);
  record.SetString(info_->ColumnIndex(L"DestFolder"), row.DestFolder);
  record.SetInteger(info_->ColumnIndex(L"Options"), row.Options);
  view_->Modify(record, msi::MSIMODIFY_INSERT_TEMPORARY);
}

void RemoveFile::AddRow(const RemoveFileRow& row) {
  logging::ScopedLogger log(L"setup::tables::RemoveFile::AddRow", log_);
  try {
    log.Log(L"Adding record to RemoveFile table: " + row.FileKey + L", " + row.Component_ + L", " +
            row.FileName + L", " + row.DirProperty + L", " +
            ntos(static_cast<std::int32_t>(row.InstallMode)) + L"...");
  } catch (const std::exception&) {
    log.Log(L"Warning: failed to log RemoveFile table record!");
  }
  Record record = Record::Create(static_cast<unsigned>(info_->columns().size()));
  record.SetString(info_->ColumnIndex(L"FileKey"), row.FileKey);
  record.SetString(info_->ColumnIndex(L"Component_"), row.Component_);
  record.SetString(info_->ColumnIndex(L"FileName"), row.FileName);
  record.SetString(info_->ColumnIndex(L"DirProperty"), row.DirProperty);
  record.SetInteger(info_->ColumnIndex(L"InstallMode"), row.InstallMode);
  view_->Modify(record, msi::MSIMODIFY_INSERT_TEMPORARY);
}

void CustomAction::AddTemporaryRow(const CustomActionRow& row) {
  logging::ScopedLogger log(L"setup::tables::CustomAction::AddTemporaryRow", log_);
  log.Log(L"Adding row [Action:" + row.Action + L", Type:" + row.Type + L", Source:" + row.Source +
          L", Target:" + row.Target + L"]...");
  Record record = Record::Create(static_cast<unsigned>(info_->columns().size()));
  record.SetString(info_->ColumnIndex(L"Action"), row.Action);
  record.SetString(info_->ColumnIndex(L"Type"), row.Type);
  record.SetString(info_->ColumnIndex(L"Source"), row.Source);
  record.SetString(info_->ColumnIndex(L"Target"), row.Target);
  view_->Modify(record, msi::MSIMODIFY_INSERT_TEMPORARY);
}

CreateFolder::CreateFolder(Session& session, const Filter& condition)
    : Table(session, L"CreateFolder", condition) {
  while (auto row = Next())
    entries.push_back({Text(*row, L"Directory_"), std::wstring(), Text(*row, L"Component_")});
}

Component::Component(Session& session, const Filter& condition)
    : Table(session, L"Component", condition) {
  while (auto row = Next())
    entries.push_back({Text(*row, L"Component"), Text(*row, L"Directory_")});
}

File::File(Session& session, const Filter& condition) : Table(session, L"File", condition) {
  while (auto row = Next()) {
    const std::wstring component = Text(*row, L"Component_");
    Component owner(session, Condition(L"Component", component));
    if (owner.entries.empty())
      throw Exception(kInvalidDataCode,
                      L"Component '" + component + L"' not found in Component Table!");
    const std::wstring folder = session.GetProperty(owner.entries.front().directory);
    std::wstring name = Text(*row, L"FileName");
    if (const auto bar = name.rfind(L'|'); bar != std::wstring::npos) name = name.substr(bar + 1);
    std::wstring full = folder;
    if (!full.empty() && full.back() != L'\\') full += L'\\';
    entries.push_back({Text(*row, L"File"), component, name, full + name});
  }
}

Feature::Feature(Session& session) : Table(session, L"Feature") {
  while (auto row = Next()) names.push_back(Text(*row, L"Feature"));
}

std::wstring Registry::Row::Text() const {
  return L"Registry:" + Registry + L", Root:" + Root + L", Key:" + Key + L", Name:" + Name +
         L", Value" + Value + L", Component_" + Component_;
}

Registry::Registry(Session& session, const std::wstring& table, const Filter& filter)
    : Table(session, table, filter) {
  logging::ScopedLogger log(L"setup::tables::Registry::FetchRecord", log_);
  while (auto record = Next()) {
    Row row;
    row.Component_ = Text(*record, L"Component_");
    row.Value = Text(*record, L"Value");
    row.Name = Text(*record, L"Name");
    row.Key = Text(*record, L"Key");
    row.Root = Text(*record, L"Root");
    row.Registry = Text(*record, L"Registry");
    rows_.push_back(row);
    log.Log(L"Details for registry ['" + row.Text() + L"'] was successfully read.");
  }
}

std::wstring NewTemporaryRowKey() {
  boost::uuids::random_generator generate;
  std::wstring text = boost::uuids::to_wstring(generate());
  std::wstring key;
  const auto& facet = std::use_facet<std::ctype<wchar_t>>(std::locale());
  for (wchar_t c : text) {
    if (c != L'-') key += facet.toupper(c);
  }
  return key;
}

int ClassifyComponentStates(int installed, int action) {
  const bool present =
      installed == msi::INSTALLSTATE_LOCAL || installed == msi::INSTALLSTATE_SOURCE;
  if (present && (action == msi::INSTALLSTATE_LOCAL || action == msi::INSTALLSTATE_SOURCE ||
                  action == msi::INSTALLSTATE_DEFAULT))
    return kReinstall;
  if (present && (action == msi::INSTALLSTATE_REMOVED || action == msi::INSTALLSTATE_ABSENT))
    return kRemove;
  if (!present && (action == msi::INSTALLSTATE_LOCAL || action == msi::INSTALLSTATE_SOURCE))
    return kInstall;
  return kUnknown;
}

int GetComponentActionClass(MSIHANDLE install, const std::wstring& component) {
  int installed = 0;
  int action = 0;
  if (msi::MsiGetComponentStateW(install, component.c_str(), &installed, &action) != ERROR_SUCCESS)
    return kUnknown;
  return ClassifyComponentStates(installed, action);
}

}  // namespace setup::tables

namespace setup {

unsigned short GetFailCode(MSIHANDLE install) {
  logging::ScopedLogger log(L"GetFailCode", std::make_shared<logging::CALogger>(install));
  const std::wstring value = GetProperty(install, L"SetupResultCode");
  if (value.empty()) return 0;
  log.Log(L"code=" + value);
  std::wistringstream stream(value);
  short number = 0;
  stream >> number;
  if (stream && !stream.eof()) stream >> std::ws;
  if (!stream.fail() && stream.eof()) return static_cast<unsigned short>(number);
  log.Log(L"failed to convert error code '" + value + L"'.");
  return 900;
}

void SetFailCode(MSIHANDLE install, unsigned short code) {
  logging::ScopedLogger log(L"SetFailCode", std::make_shared<logging::CALogger>(install));
  const std::wstring text = ntos(static_cast<std::uint32_t>(code));
  log.Log(L"code=" + text);
  SetProperty(install, L"SetupResultCode", text);
}

}  // namespace setup
