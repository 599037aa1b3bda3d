#include "installer/ca/common/database.h"

#include "installer/ca/common/helpers.h"

namespace setup {

namespace msi = platform::msi;

namespace {

std::wstring Quoted(const std::wstring& name) {
  return L"`" + name + L"`";
}

}  // namespace

Record::~Record() {
  if (handle_ != 0) msi::MsiCloseHandle(handle_);
}

Record Record::Create(unsigned field_count) {
  return Record(msi::MsiCreateRecord(field_count));
}

unsigned Record::FieldCount() const {
  return msi::MsiRecordGetFieldCount(handle_);
}

void Record::CheckField(unsigned index) const {
  if (index > FieldCount())
    throw Exception(kInvalidArgCode, L"The value of an argument is out of the allowed range.");
}

std::wstring Record::GetString(unsigned index) const {
  CheckField(index);
  wchar_t empty[1] = {L'\0'};
  DWORD size = 0;
  msi::MsiRecordGetStringW(handle_, index, empty, &size);
  std::vector<wchar_t> buffer(size + 1, L'\0');
  DWORD length = size + 1;
  const UINT result = msi::MsiRecordGetStringW(handle_, index, buffer.data(), &length);
  if (result != ERROR_SUCCESS)
    throw Exception(CodeFromResult(result), L"Failed to get string value of a record field.");
  return std::wstring(buffer.data());
}

void Record::SetString(unsigned index, const std::wstring& text) {
  CheckField(index);
  const UINT result = msi::MsiRecordSetStringW(handle_, index, text.c_str());
  if (result != ERROR_SUCCESS)
    throw Exception(CodeFromResult(result), L"Failed to sets a record field to a string field.");
}

void Record::SetInteger(unsigned index, int value) {
  CheckField(index);
  const UINT result = msi::MsiRecordSetInteger(handle_, index, value);
  if (result != ERROR_SUCCESS)
    throw Exception(CodeFromResult(result), L"Failed to sets a record field to an integer field.");
}

bool Record::TrySetString(unsigned index, const std::wstring& text) noexcept {
  if (handle_ == 0) return false;
  return msi::MsiRecordSetStringW(handle_, index, text.c_str()) == ERROR_SUCCESS;
}

View::~View() {
  if (handle_ != 0) msi::MsiCloseHandle(handle_);
}

void View::Execute(const Record* values) {
  const UINT result = msi::MsiViewExecute(handle_, values ? values->handle() : 0);
  if (result != ERROR_SUCCESS)
    throw Exception(CodeFromResult(result), L"Failed to execute a SQL view query.");
}

std::shared_ptr<Record> View::Fetch() {
  MSIHANDLE record = 0;
  const UINT result = msi::MsiViewFetch(handle_, &record);
  if (result == ERROR_NO_MORE_ITEMS) return nullptr;
  if (result != ERROR_SUCCESS)
    throw Exception(CodeFromResult(result),
                    L"Failed to fetch the next sequential record from the view.");
  return std::make_shared<Record>(record);
}

void View::Modify(Record& record, int mode) {
  const UINT result = msi::MsiViewModify(handle_, mode, record.handle());
  if (result != ERROR_SUCCESS)
    throw Exception(CodeFromResult(result), L"Failed to modify record in MSIMODIFY::" +
                                                ntos(static_cast<std::int32_t>(mode)) + L" mode");
}

Database::~Database() {
  if (handle_ == 0) return;
  if (commit_) msi::MsiDatabaseCommit(handle_);
  msi::MsiCloseHandle(handle_);
}

bool Database::TableExists(const std::wstring& name) const {
  MSIHANDLE keys = 0;
  if (msi::MsiDatabaseGetPrimaryKeysW(handle_, name.c_str(), &keys) != ERROR_SUCCESS) return false;
  msi::MsiCloseHandle(keys);
  return true;
}

std::shared_ptr<View> Database::OpenView(const std::wstring& query) const {
  MSIHANDLE view = 0;
  const UINT result = msi::MsiDatabaseOpenViewW(handle_, query.c_str(), &view);
  if (result != ERROR_SUCCESS)
    throw Exception(CodeFromResult(result), L"Failed to create a view object.");
  return std::make_shared<View>(view);
}

TableInfo::TableInfo(const std::shared_ptr<Database>& database, const std::wstring& table)
    : name_(table) {
  if (table.empty())
    throw Exception(HRESULT_FROM_WIN32(ERROR_BAD_ARGUMENTS),
                    L"Argument tableName can not be empty!");
  {
    auto view = database->OpenView(L"select * from " + Quoted(table));
    MSIHANDLE names = 0;
    const UINT result = msi::MsiViewGetColumnInfo(view->handle(), msi::MSICOLINFO_NAMES, &names);
    if (result != ERROR_SUCCESS)
      throw Exception(CodeFromResult(result), L"Failed to get column info.");
    Record record(names);
    for (unsigned i = 1; i <= record.FieldCount(); ++i) columns_.push_back(record.GetString(i));
  }
  {
    MSIHANDLE keys = 0;
    const UINT result = msi::MsiDatabaseGetPrimaryKeysW(database->handle(), table.c_str(), &keys);
    if (result == msi::ERROR_INVALID_TABLE)
      throw Exception(CodeFromResult(result), L"The specified table doesn't exist.");
    if (result != ERROR_SUCCESS)
      throw Exception(CodeFromResult(result),
                      L"Failed to get primary keys for table " + Quoted(table) + L".");
    Record record(keys);
    for (unsigned i = 1; i <= record.FieldCount(); ++i)
      primary_keys_.push_back(record.GetString(i));
  }
  select_query_ = L"select ";
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (i) select_query_ += L", ";
    select_query_ += Quoted(table) + L"." + Quoted(columns_[i]);
  }
  select_query_ += L" from " + Quoted(table);
}

unsigned TableInfo::ColumnIndex(const std::wstring& column) const {
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i] == column) return static_cast<unsigned>(i + 1);
  }
  throw Exception(kInvalidArgCode,
                  L"There is no column '" + column + L"' in table '" + name_ + L"'.");
}

}  // namespace setup
