#include "connector/network_list.h"

#include <string_view>

#include "connector/kill_chain_archive.h"
#include "connector/qb_network_list_itemfile.h"
#include "connector/sdk_errors.h"
#include "dorran/agent_folders.h"
#include "platform/base/guid.h"
#include "platform/base/text.h"
#include "platform/fs/file.h"
#include "platform/fs/operations.h"

namespace VELTA::CVN {

namespace {

constexpr char kNetworkListSource[] = "connector\\source\\connector\\network_list";
constexpr wchar_t kQuarantineList[] = L"Quarantine";
constexpr wchar_t kKillChainList[] = L"KillChain";
// The restore options the console's file request passes to the main service.
constexpr std::int32_t kRestoreOption = 4;

[[noreturn]] void RaiseListError(long code, int line) {
  QVERR_throwError(SdkError::kModule, code, kNetworkListSource, line, nullptr, nullptr);
}

void RequireOut(const void* out, const char* argument, int line) {
  if (out == nullptr) {
    QVERR_throwError(SdkError::kModule, SdkError::kNullArgument, kNetworkListSource, line, nullptr,
                     argument);
  }
}

std::wstring Text(const wchar_t* text) {
  return text == nullptr ? std::wstring() : std::wstring(text);
}

bool IsList(const std::wstring& name, const wchar_t* list) {
  return platform::CompareNoCase(name, list) == 0;
}

// A signed decimal number; text that is no number gives 0 and parsing stops
// at the first character that is no digit.
std::int64_t ParseItemId(const std::wstring& text) {
  std::size_t at = 0;
  while (at < text.size() && (text[at] == L' ' || text[at] == L'\t')) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == L'-' || text[at] == L'+')) negative = text[at++] == L'-';
  std::uint64_t value = 0;
  for (; at < text.size() && text[at] >= L'0' && text[at] <= L'9'; ++at) {
    value = value * 10 + static_cast<std::uint64_t>(text[at] - L'0');
  }
  return static_cast<std::int64_t>(negative ? 0 - value : value);
}

}  // namespace

std::int32_t NetworkListObjectStatus(std::int32_t status) {
  switch (status) {
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
      return status;
    case 7:
      return 3;
    default:
      return 1;
  }
}

NetworkList::NetworkList(QVSTD::QVBaseQI& owner, const TracerProvider& tracer,
                         std::shared_ptr<Facade::Quarantine> quarantine,
                         std::shared_ptr<Facade::ApplicationEventNotifier> notifier)
    : TracerProvider(tracer),
      owner_(owner),
      quarantine_(std::move(quarantine)),
      notifier_(std::move(notifier)) {
  Log(LogLevel::kDebug) << "Network list: ready to operate.";
}

void NetworkList::GetItem(const wchar_t* list_name, const wchar_t* item_id,
                          QVPAR::Params** params) {
  RequireOut(params, "ppParams", __LINE__);
  const std::wstring list = Text(list_name);
  if (IsList(list, kQuarantineList)) {
    GetQuarantineItem(Text(item_id), params);
  } else if (IsList(list, kKillChainList)) {
    Log(LogLevel::kDebug) << "Network list: item requested, list name = " << list
                          << ", item id = " << Text(item_id);
    GetKillChainItem(Text(item_id), params);
  }
}

void NetworkList::GetQuarantineItem(const std::wstring& item_id, QVPAR::Params** params) {
  const auto now = static_cast<long>(static_cast<std::int32_t>(QVSTD_GetPreciseTime().seconds));
  qb::object row;
  switch (quarantine_->FindObject(ParseItemId(item_id), row)) {
    case Facade::Lookup::kFound:
      break;
    case Facade::Lookup::kAbsent:
      // The service says the object is gone: the server drops the item.
      SendItemsDeleted(kQuarantineList, {item_id});
      return;
    case Facade::Lookup::kUnavailable:
      // No answer is no proof that it is gone: the item stays.
      Log(LogLevel::kError) << "Network list: quarantine object unavailable, id = " << item_id;
      RaiseListError(SdkError::kItemNotReadable, __LINE__);
  }
  const wchar_t* description = row.status == 7 ? L"Detected by Sandbox" : L"";
  const QVPAR::param_entry_t entries[] = {
      {L"ListItemId", QVPAR::STRING_T, item_id.c_str(), 0},
      {L"szFileTitle", QVPAR::STRING_T, row.name.c_str(), 0},
      {L"iObjStatus", QVPAR::INT_T, nullptr, NetworkListObjectStatus(row.status)},
      {L"Q&B: StoreTime", QVPAR::DATE_TIME_T, nullptr,
       static_cast<long>(static_cast<std::int32_t>(static_cast<std::uint32_t>(row.time)))},
      {L"VirusName", QVPAR::STRING_T, row.virname.c_str(), 0},
      {L"Q&B: ObjSize", QVPAR::INT_T, nullptr,
       static_cast<long>(static_cast<std::int32_t>(row.size))},
      {L"szRestorePath", QVPAR::STRING_T, row.path.c_str(), 0},
      {L"szUser", QVPAR::STRING_T, row.user.c_str(), 0},
      {L"szDescription", QVPAR::STRING_T, description, 0},
      {L"Q&B: sz_LastCheckBaseDate", QVPAR::DATE_TIME_T, nullptr, now},
      {L"SentToQVDate", QVPAR::DATE_TIME_T, nullptr, now},
  };
  QVPAR::CreateParamsBody(entries, std::size(entries), params);
}

void NetworkList::GetKillChainItem(const std::wstring& item_id, QVPAR::Params** params) {
  std::vector<std::uint8_t> bytes;
  try {
    bytes = kill_chain::archive::read(platform::WideToAnsi(item_id));
  } catch (const kill_chain::archive::not_found&) {
    Log(LogLevel::kDebug) << "Network list: item not found, id = " << item_id;
    RaiseListError(SdkError::kItemNotFound, __LINE__);
  } catch (const kill_chain::archive::bad_file&) {
    Log(LogLevel::kDebug) << "Network list: failed to access item, id = " << item_id;
    RaiseListError(SdkError::kItemNotReadable, __LINE__);
  }
  Log(LogLevel::kDebug) << "Network list: copying " << bytes.size()
                        << " byte(s) of data, item id = " << item_id;
  QVSTD::AutoPtr<QVPAR::BinaryValue> value;
  QVPAR::CreateValue(bytes.data(), bytes.size(), value.out());
  if (!value) {
    Log(LogLevel::kError) << "Network list: failed to create BINARY_T value, item id = " << item_id;
    RaiseListError(SdkError::kValueNotCreated, __LINE__);
  }
  QVSTD::AutoPtr<QVPAR::Params> container;
  QVPAR_CreateParams(container.out());
  container->SetValue(L"BinaryData", value.get());
  *params = container.release();
  Log(LogLevel::kDebug) << "Network list: item added to the network list, id = " << item_id;
}

void NetworkList::GetItemsList(const wchar_t* list_name, std::int32_t position, std::int32_t count,
                               wchar_t*** ids, std::size_t* id_count) {
  const std::wstring list = Text(list_name);
  Log(LogLevel::kDebug) << "NetworkList::GetItemsList: " << list << ", pos=" << position
                        << ", count=" << count;
  RequireOut(ids, "ppIds", __LINE__);
  RequireOut(id_count, "pCount", __LINE__);
  const bool whole = position == 0 && count == 0;
  std::vector<std::wstring> page;
  if (IsList(list, kQuarantineList)) {
    std::vector<std::int64_t> object_ids;
    if (whole) {
      quarantine_->GetObjectIds(object_ids);
    } else {
      quarantine_->GetObjectIdsPage(position, count, object_ids);
    }
    for (const std::int64_t id : object_ids) page.push_back(std::to_wstring(id));
  } else if (IsList(list, kKillChainList)) {
    Log(LogLevel::kDebug) << "Network list: item id(s) requested, list name = " << list
                          << ", count = " << count << ", starting position = " << position;
    const std::vector<std::string> published = kill_chain::archive::folder().list();
    if (whole) {
      for (const std::string& id : published) page.push_back(platform::AnsiToWide(id));
    } else {
      std::size_t index = static_cast<std::uint32_t>(position);
      for (std::int32_t left = count; left > 0 && index < published.size(); --left, ++index) {
        page.push_back(platform::AnsiToWide(published[index]));
      }
    }
    Log(LogLevel::kDebug) << "Network list: " << page.size() << " id(s) added to the network list '"
                          << list << "'.";
  }
  wchar_t** array = QVSTD_AllocArrayWSTR(page.size());
  for (std::size_t i = 0; i < page.size(); ++i) array[i] = QVSTD_AllocWSTR(page[i].c_str());
  *ids = array;
  *id_count = page.size();
}

void NetworkList::DoAction(const wchar_t* list_name, const wchar_t* action_name,
                           const wchar_t* const* ids, std::size_t id_count) {
  const std::wstring list = Text(list_name);
  const std::wstring action = Text(action_name);
  Log(LogLevel::kDebug) << "NetworkList::GetItemsList: " << list << ", action=" << action;
  if (!IsList(list, kQuarantineList)) return;
  std::vector<std::int64_t> object_ids;
  for (std::size_t i = 0; ids != nullptr && i < id_count; ++i) {
    object_ids.push_back(ParseItemId(Text(ids[i])));
  }
  if (platform::CompareNoCase(action, L"NLAction: Restore") == 0) {
    quarantine_->RestoreObjects(object_ids);
  } else if (platform::CompareNoCase(action, L"NLAction: Delete") == 0) {
    quarantine_->RemoveObjects(object_ids);
  } else if (platform::CompareNoCase(action, L"NLAction: Scan") == 0) {
    RaiseListError(SdkError::kNotSupported, __LINE__);
  }
}

void NetworkList::HandOut(const std::wstring& path, std::int32_t scramble,
                          const std::wstring& folder, QVCONN::NetworkListItemsFile** file) {
  QVSTD::AutoPtr<QVSTD::RcClassImpl<QB::NetworkListItemsFile>> created(
      new QVSTD::RcClassImpl<QB::NetworkListItemsFile>(*this, path, scramble, folder));
  if (!created) RaiseListError(SdkError::kObjectNotCreated, __LINE__);
  created->AddRef();
  *file = created.get();
  // The creation reference goes with `created`: the caller holds the only one.
}

void NetworkList::GetItemFile(const wchar_t* list_name, const wchar_t* item_id,
                              QVCONN::NetworkListItemsFile** file) {
  const std::wstring list = Text(list_name);
  Log(LogLevel::kDebug) << "NetworkList::GetItemFile: " << list
                        << ", ListItemId: " << Text(item_id);
  if (!IsList(list, kQuarantineList)) return;
  RequireOut(file, "ppFile", __LINE__);
  try {
    const std::int64_t id = ParseItemId(Text(item_id));
    qb::object row;
    if (quarantine_->FindObject(id, row) != Facade::Lookup::kFound) {
      Log(LogLevel::kError) << "NetworkList::GetItemFile: cannot find file with ObjectID: " << id;
      RaiseListError(SdkError::kItemNotFound, __LINE__);
    }
    // The object's name is a plain file name, or no file is made.
    if (row.name.empty() || row.name.find_first_of(L"\\/:") != std::wstring::npos ||
        row.name == L"." || row.name == L"..") {
      Log(LogLevel::kError) << "NetworkList::GetItemFile: object name is no file name, ObjectID: "
                            << id;
      RaiseListError(SdkError::kItemNotFound, __LINE__);
    }
    // Each request restores into a folder of its own: two objects of one
    // name, or two downloads of one object, never share a file.
    const std::wstring temp = Agents::GetAgentDataFolder() + L"Temp";
    const std::wstring folder =
        temp + L"\\item-" + platform::FormatGuid(platform::NewGuid(), platform::GuidFormat::kPlainLower);
    platform::fs::CreateDirectories(temp);
    if (const DWORD rc = platform::fs::CreateDirectory(folder); rc != 0) {
      Log(LogLevel::kError) << "NetworkList::GetItemFile: cannot create folder " << folder
                            << ", error " << rc;
      RaiseListError(SdkError::kItemNotFound, __LINE__);
    }
    const std::wstring destination = folder + L"\\" + row.name;
    // Until the file is handed out, a failure takes the folder away again.
    struct Cleanup {
      const std::wstring& file;
      const std::wstring& folder;
      bool armed = true;
      ~Cleanup() {
        if (!armed) return;
        platform::fs::DeleteFile(file);
        platform::fs::RemoveDirectory(folder);
      }
    } cleanup{destination, folder};
    std::wstring restored;
    if (!quarantine_->RestoreObject(id, destination, kRestoreOption, kRestoreOption, restored)) {
      Log(LogLevel::kError) << "NetworkList::GetItemFile: cannot restore file with ObjectID: "
                            << id;
      RaiseListError(SdkError::kItemNotFound, __LINE__);
    }
    Log(LogLevel::kDebug) << "NetworkList::GetItemFile: file try restore to " << destination
                          << " restored to " << restored;
    HandOut(destination, 1, folder, file);
    cleanup.armed = false;
  } catch (const std::exception& failure) {
    Log(LogLevel::kError) << "NetworkList::GetItemFile: failed " << failure.what();
    RaiseListError(SdkError::kItemNotFound, __LINE__);
  } catch (...) {
    RaiseUnexpected("NetworkList: failed", kNetworkListSource, __LINE__);
  }
}

void NetworkList::GetItemPackedFile(const wchar_t* list_name, const wchar_t* item_id,
                                    QVCONN::NetworkListItemsFile** file) {
  const std::wstring list = Text(list_name);
  Log(LogLevel::kDebug) << "NetworkList::GetItemPackedFile: " << list
                        << ", ListItemId: " << Text(item_id);
  if (!IsList(list, kQuarantineList)) return;
  RequireOut(file, "ppFile", __LINE__);
  try {
    std::wstring packed;
    if (!quarantine_->GetPackedObject(ParseItemId(Text(item_id)), packed)) {
      Log(LogLevel::kError) << "NetworkList::GetItemPackedFile: file try restore to " << packed;
      RaiseListError(SdkError::kItemNotFound, __LINE__);
    }
    HandOut(packed, 0, {}, file);
  } catch (const std::exception& failure) {
    Log(LogLevel::kError) << "NetworkList::GetItemPackedFile: failed " << failure.what();
    RaiseListError(SdkError::kItemNotFound, __LINE__);
  } catch (...) {
    RaiseUnexpected("NetworkList: failed", kNetworkListSource, __LINE__);
  }
}

void NetworkList::SendItemsDeleted(const std::wstring& list_name,
                                   const std::vector<std::wstring>& ids) {
  if (ids.empty()) return;
  QVSTD::AutoPtr<QVPAR::Params> params;
  QVPAR_CreateParams(params.out());
  QVSTD::AutoPtr<QVPAR::StringValue> name;
  QVPAR::CreateValue(list_name.c_str(), name.out());
  params->SetValue(L"ListName", name.get());
  QVSTD::AutoPtr<QVPAR::ValuesFactory> factory;
  QVPAR_CreateValuesFactory(factory.out());
  QVSTD::AutoPtr<QVPAR::ArrayValue> array;
  factory->MakeArrayValue(array.out());
  for (const std::wstring& id : ids) {
    QVSTD::AutoPtr<QVPAR::StringValue> element;
    QVPAR::CreateValue(id.c_str(), element.out());
    const std::size_t size = array->GetSize();
    array->SetSize(size + 1);
    array->SetAt(size, element.get());
  }
  params->SetValue(L"ListItemsIds", array.get());
  notifier_->SendEvent(L"NLST: ItemDeleted", params);
}

}  // namespace VELTA::CVN
