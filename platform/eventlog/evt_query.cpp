// EvtQuery, EvtNext, render contexts, EvtRender and EvtClose.
#include <map>
#include <mutex>

#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/eventlog/objects.h"
#include "platform/eventlog/query.h"
#include "platform/eventlog/store.h"
#include "platform/security/sid.h"
#include "platform/security/thread_token.h"
#include "platform/security/token.h"

namespace platform::eventlog {

namespace detail {

namespace {
// Guards the map of planted failures, which calls on different threads may read and change at
// once.
std::mutex g_failure_mutex;
std::map<std::string, DWORD, std::less<>>& Failures() {
  // Allocated once and not deleted, so API calls made while static objects are destroyed still
  // find a live map.
  static auto* failures = new std::map<std::string, DWORD, std::less<>>;
  return *failures;
}
}  // namespace

// Gives out the failure planted for one API function by SetFailure, or nothing. The entry is used
// up by the call, so the call after it runs normally again. The API functions here ask for it
// first inside their GuardedCall, before looking at their arguments, so a planted code wins over a
// parameter error.
std::optional<DWORD> TakeFailure(std::string_view call) {
  std::lock_guard lock(g_failure_mutex);
  auto& failures = Failures();
  auto it = failures.find(call);
  if (it == failures.end()) return std::nullopt;
  DWORD code = it->second;
  // Erased before the throw below, so a planted allocation failure is also used up after one call.
  failures.erase(it);
  if (code == kFailAllocation) throw std::bad_alloc();
  return code;
}

void SetFailure(std::string_view call, DWORD code) {
  std::lock_guard lock(g_failure_mutex);
  // A second failure for the same call replaces the first; they do not queue up.
  Failures()[std::string(call)] = code;
}

void ClearFailures() {
  std::lock_guard lock(g_failure_mutex);
  Failures().clear();
}

// Decides whether the calling thread may read a channel. Names other than Security, compared
// without case, pass at once. For Security the caller must either be the local system account or
// hold SeSecurityPrivilege in the enabled state.
DWORD CheckChannelRead(std::u16string_view channel) {
  if (!EqualsNoCase(FromUtf16(channel), L"Security")) return ERROR_SUCCESS;
  security::Token token;
  security::Sid user;
  if (security::OpenCallerToken(security::TOKEN_QUERY, &token) == ERROR_SUCCESS &&
      security::GetTokenUser(token, &user) == ERROR_SUCCESS && user == security::LocalSystemSid()) {
    return ERROR_SUCCESS;
  }
  // Also reached when the token or its user could not be read: that is no error in itself, the
  // privilege then decides.
  return security::CallerHasPrivilegeEnabled(L"SeSecurityPrivilege") ? ERROR_SUCCESS
                                                                     : ERROR_PRIVILEGE_NOT_HELD;
}

}  // namespace detail

using namespace detail;

namespace {

// The number of records EvtNext asks the store for at a time. It doubles as the end test there: a
// batch with fewer records means that nothing is left.
constexpr std::size_t kFetchBatch = 64;

std::u16string U16(const wchar_t* text) {
  return text ? ToUtf16(text) : std::u16string();
}

// Adds the system properties in the order of EvtSystemPropertyId, because callers index the
// rendered array by those ids. A property the record lacks must still add a Null: leaving it out
// would shift the later ones, so that index 8 would no longer be the creation time.
void SystemValues(const EventRecord& r, VariantBuilder* b) {
  b->String(r.provider);
  // Classic records carry qualifiers but no provider GUID, others the reverse, so one of the two
  // slots is Null either way.
  if (r.classic) {
    b->Null();
  } else {
    b->Bytes(
        EvtVarTypeGuid,
        std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&r.provider_guid),
                                  reinterpret_cast<const std::uint8_t*>(&r.provider_guid) + 16),
        0);
  }
  b->Scalar(EvtVarTypeUInt16, r.event_id);
  if (r.classic) {
    b->Scalar(EvtVarTypeUInt16, r.qualifiers);
  } else {
    b->Null();
  }
  b->Scalar(EvtVarTypeByte, r.level);
  b->Scalar(EvtVarTypeUInt16, r.task);
  b->Scalar(EvtVarTypeByte, r.opcode);
  b->Scalar(EvtVarTypeHexInt64, r.keywords);
  b->Scalar(EvtVarTypeFileTime, r.time_created);
  b->Scalar(EvtVarTypeUInt64, r.record_id);
  auto guid = [&](const std::optional<GUID>& g) {
    if (!g) return b->Null();
    b->Bytes(EvtVarTypeGuid,
             std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&*g),
                                       reinterpret_cast<const std::uint8_t*>(&*g) + 16),
             0);
  };
  guid(r.activity);
  guid(r.related_activity);
  b->Scalar(EvtVarTypeUInt32, r.pid);
  b->Scalar(EvtVarTypeUInt32, r.tid);
  b->String(r.channel);
  b->String(r.computer);
  if (r.user_sid.empty()) {
    b->Null();
  } else {
    b->Bytes(EvtVarTypeSid, r.user_sid, 0);
  }
  b->Scalar(EvtVarTypeByte, r.version);
}

std::u16string Hex64(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "0x%llx", static_cast<unsigned long long>(v));
  return std::u16string(buf, buf + std::strlen(buf));
}

std::u16string Dec(std::uint64_t v) {
  const auto s = std::to_string(v);
  return std::u16string(s.begin(), s.end());
}

}  // namespace

// Builds the event's XML for EvtRender and for EvtFormatMessage with EvtFormatMessageXml. Names
// and value texts from the record go through XmlEscape, since a quote or "<" in them would
// otherwise break the markup. The result has no terminator of its own; both users add one.
std::u16string detail::RenderXml(const EventRecord& r) {
  std::u16string x = u"<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'>";
  x += u"<System><Provider Name='" + XmlEscape(r.provider) + u"'";
  if (!r.classic) x += u" Guid='" + ToUtf16(FormatGuid(r.provider_guid)) + u"'";
  x += u"/>";
  if (r.classic) {
    x += u"<EventID Qualifiers='" + Dec(r.qualifiers) + u"'>" + Dec(r.event_id) + u"</EventID>";
  } else {
    x += u"<EventID>" + Dec(r.event_id) + u"</EventID>";
  }
  x += u"<Version>" + Dec(r.version) + u"</Version>";
  x += u"<Level>" + Dec(r.level) + u"</Level>";
  x += u"<Task>" + Dec(r.task) + u"</Task>";
  x += u"<Opcode>" + Dec(r.opcode) + u"</Opcode>";
  x += u"<Keywords>" + Hex64(r.keywords) + u"</Keywords>";
  // The raw 8 bytes are wrapped in a nameless FILETIME value so that ValueText formats the time
  // just as it does for a value in the event data.
  x += u"<TimeCreated SystemTime='" +
       ValueText(EventValue{
           u"", EvtVarTypeFileTime,
           std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&r.time_created),
                                     reinterpret_cast<const std::uint8_t*>(&r.time_created) + 8)}) +
       u"'/>";
  x += u"<EventRecordID>" + Dec(r.record_id) + u"</EventRecordID>";
  x += u"<Correlation";
  if (r.activity) x += u" ActivityID='" + ToUtf16(FormatGuid(*r.activity)) + u"'";
  if (r.related_activity) {
    x += u" RelatedActivityID='" + ToUtf16(FormatGuid(*r.related_activity)) + u"'";
  }
  x += u"/>";
  x += u"<Execution ProcessID='" + Dec(r.pid) + u"' ThreadID='" + Dec(r.tid) + u"'/>";
  x += u"<Channel>" + XmlEscape(r.channel) + u"</Channel>";
  x += u"<Computer>" + XmlEscape(r.computer) + u"</Computer>";
  if (r.user_sid.empty()) {
    x += u"<Security/>";
  } else {
    x += u"<Security UserID='" + ValueText(EventValue{u"", EvtVarTypeSid, r.user_sid}) + u"'/>";
  }
  x += u"</System>";
  // Binary data alone is enough to open the element; the empty form needs both values and data to
  // be missing.
  if (r.values.empty() && r.data.empty()) {
    x += u"<EventData/>";
  } else {
    x += u"<EventData>";
    for (const auto& v : r.values) {
      x += v.name.empty() ? u"<Data>" : u"<Data Name='" + XmlEscape(v.name) + u"'>";
      x += XmlEscape(ValueText(v)) + u"</Data>";
    }
    if (!r.data.empty()) {
      x += u"<Binary>" + ValueText(EventValue{u"", EvtVarTypeBinary, r.data}) + u"</Binary>";
    }
    x += u"</EventData>";
  }
  x += u"</Event>";
  return x;
}

// Checks the request and records what to read; no event is fetched until EvtNext. The comma
// expressions set the error through FailCall and then yield the null handle.
EVT_HANDLE EvtQuery(EVT_HANDLE session, const wchar_t* path, const wchar_t* query, DWORD flags) {
  return GuardedCall<EVT_HANDLE>(nullptr, [&]() -> EVT_HANDLE {
    if (auto code = TakeFailure("EvtQuery")) return FailCall(*code), nullptr;
    if (session) return FailCall(ERROR_NOT_SUPPORTED), nullptr;
    const DWORD direction = flags & (EvtQueryForwardDirection | EvtQueryReverseDirection);
    if (flags & EvtQueryFilePath) return FailCall(ERROR_NOT_SUPPORTED), nullptr;
    // Both directions at once are refused, while neither means forward, as reverse is set below
    // just for the reverse flag alone.
    if (direction == (EvtQueryForwardDirection | EvtQueryReverseDirection) || !path || !*path) {
      return FailCall(ERROR_INVALID_PARAMETER), nullptr;
    }
    auto parsed = ParseQuery(U16(query));
    if (!parsed) return FailCall(ERROR_EVT_INVALID_QUERY), nullptr;
    auto store = Store::Current();
    if (!store->ok()) return FailCall(ERROR_CANTOPEN), nullptr;
    auto channel = store->FindChannel(U16(path));
    if (!channel) return FailCall(ERROR_EVT_CHANNEL_NOT_FOUND), nullptr;
    // Access is checked here, once, when the set is opened; EvtNext does not check it again. The
    // channel's stored name is used from here on instead of the caller's spelling.
    if (DWORD rc = CheckChannelRead(channel->name); rc != ERROR_SUCCESS)
      return FailCall(rc), nullptr;
    auto set = std::make_shared<ResultSet>();
    set->channel = channel->name;
    set->reverse = direction == EvtQueryReverseDirection;
    if (parsed->max_age_ms) {
      const std::uint64_t now = CurrentClock()->NowFileTime();
      // Milliseconds become FILETIME units of 100 ns, 10000 to each: 5000 ms give 50000000. An age
      // too large to multiply is capped at the maximum instead of wrapping to a short one.
      const std::uint64_t age =
          *parsed->max_age_ms > UINT64_MAX / 10000 ? UINT64_MAX : *parsed->max_age_ms * 10000;
      // An age reaching back past the start of the clock gives 0, as the unsigned subtraction
      // would wrap to a time in the far future.
      set->min_time = age >= now ? 0 : now - age;
    }
    return InsertHandle(set);
  });
}

BOOL EvtNext(EVT_HANDLE result_set, DWORD events_size, EVT_HANDLE* events, DWORD /*timeout*/,
             DWORD flags, DWORD* returned) {
  return GuardedCall<BOOL>(FALSE, [&]() -> BOOL {
    if (auto code = TakeFailure("EvtNext")) return FailCall(*code);
    auto set = ReferenceHandleAs<ResultSet>(result_set);
    if (!set) return FailCall(ERROR_INVALID_HANDLE);
    if (!events || !returned || events_size == 0 || flags != 0)
      return FailCall(ERROR_INVALID_PARAMETER);
    *returned = 0;
    // Hands out events from the set's queue and refills it from the store when it runs dry, so one
    // call may span several batches, and records left over wait for the next call.
    while (*returned < events_size) {
      if (set->fetched.empty() && !set->exhausted) {
        auto batch = Store::Current()->Read(set->channel, set->cursor, set->reverse, kFetchBatch,
                                            set->min_time);
        // With 130 matching records the reads give 64, 64 and 2, and the last one ends the set.
        // With exactly 64, a second, empty read is needed to find the end. Once the flag is set,
        // later calls on this set no longer read the store.
        if (batch.size() < kFetchBatch) set->exhausted = true;
        // The last record's id tells the next Read where to go on, in either direction.
        if (!batch.empty()) set->cursor = batch.back().record_id;
        for (auto& r : batch) set->fetched.push_back(std::move(r));
      }
      if (set->fetched.empty()) break;
      auto event = std::make_shared<EventObject>();
      event->record = std::move(set->fetched.front());
      set->fetched.pop_front();
      // Each event gets a handle of its own, which the caller must close with EvtClose.
      events[(*returned)++] = InsertHandle(event);
    }
    // A partly filled array is a success; just a call that yields nothing reports the end.
    if (*returned == 0) return FailCall(ERROR_NO_MORE_ITEMS);
    return TRUE;
  });
}

EVT_HANDLE EvtCreateRenderContext(DWORD value_paths_count, const wchar_t** value_paths,
                                  DWORD flags) {
  return GuardedCall<EVT_HANDLE>(nullptr, [&]() -> EVT_HANDLE {
    if (auto code = TakeFailure("EvtCreateRenderContext")) return FailCall(*code), nullptr;
    // Value paths are XPath expressions of their own: not supported here.
    if (flags == EvtRenderContextValues || flags > EvtRenderContextUser || value_paths_count ||
        value_paths) {
      return FailCall(flags == EvtRenderContextValues ? ERROR_NOT_SUPPORTED
                                                      : ERROR_INVALID_PARAMETER),
             nullptr;
    }
    auto context = std::make_shared<RenderContext>();
    context->flags = flags;
    return InsertHandle(context);
  });
}

BOOL EvtRender(EVT_HANDLE context, EVT_HANDLE fragment, DWORD flags, DWORD buffer_size,
               void* buffer, DWORD* buffer_used, DWORD* property_count) {
  return GuardedCall<BOOL>(FALSE, [&]() -> BOOL {
    if (auto code = TakeFailure("EvtRender")) return FailCall(*code);
    // A null buffer is accepted with size 0, so that a caller can ask for the needed size first.
    if (!buffer_used || !property_count || (buffer_size && !buffer)) {
      return FailCall(ERROR_INVALID_PARAMETER);
    }
    auto event = ReferenceHandleAs<EventObject>(fragment);
    if (!event) return FailCall(ERROR_INVALID_HANDLE);
    const EventRecord& r = event->record;
    if (flags == EvtRenderEventXml) {
      // XML needs no render context, and passing one is an error; rendering values below requires
      // one.
      if (context) return FailCall(ERROR_INVALID_PARAMETER);
      std::u16string xml = RenderXml(r);
      xml.push_back(u'\0');
      const std::size_t bytes = xml.size() * sizeof(char16_t);
      *buffer_used = static_cast<DWORD>(bytes);
      *property_count = 0;
      // The size was stored just before this test, so a failed call still tells the caller how
      // many bytes, terminator included, to allocate.
      if (buffer_size < bytes) return FailCall(ERROR_INSUFFICIENT_BUFFER);
      std::memcpy(buffer, xml.data(), bytes);
      return TRUE;
    }
    if (flags != EvtRenderEventValues) return FailCall(ERROR_INVALID_PARAMETER);
    auto ctx = ReferenceHandleAs<RenderContext>(context);
    if (!ctx) return FailCall(ERROR_INVALID_HANDLE);
    VariantBuilder b;
    if (ctx->flags == EvtRenderContextSystem) {
      SystemValues(r, &b);
    } else {
      // A user context gives the event's own values in their stored order.
      for (const auto& v : r.values) b.Value(v);
    }
    *property_count = b.count();
    // The property count is already set at this point, even if the buffer proves too small.
    if (DWORD rc = b.WriteTo(buffer, buffer_size, buffer_used); rc != ERROR_SUCCESS)
      return FailCall(rc);
    return TRUE;
  });
}

// Result sets, events, render contexts and metadata objects all get their handles from
// InsertHandle, so this one function closes any of them.
BOOL EvtClose(EVT_HANDLE object) {
  return GuardedCall<BOOL>(FALSE, [&]() -> BOOL {
    if (!object) return FailCall(ERROR_INVALID_HANDLE);
    return CloseHandle(object) ? TRUE : FALSE;
  });
}

}  // namespace platform::eventlog
