/*
 * Polls Windows event log channels on a timer and publishes the records that the rules select.
 * ReloadSettings gathers the channels from the include filter and the two rule documents and keeps
 * one checkpoint for each, the position up to which the channel was read. A check reads each
 * channel from its checkpoint on, builds an event record, lets DecideConsumers pick the receivers
 * and sends a message if there are any. mutex_ guards the checkpoint map, the filters and the
 * documents, while enabled_ lets the reading loops end between two records. Checkpoints are stored
 * after each reload and each check, so reading resumes where it left off.
 */
#include "velta/handlers/windows_event_log_notification.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "platform/base/guid.h"
#include "platform/base/os_identity.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/eventlog/eventlog.h"
#include "tool/system/audit_policy.h"
#include "tool/system/privileges.h"
#include "tool/system/token_privileges.h"
#include "tool/system_audit/convertor.h"
#include "tool/system_audit/wel/event_record.h"
#include "tool/system_audit/wel/event_text.h"
#include "tool/system_audit/wel/evt_reader.h"
#include "velta/handlers/handler_support.h"

namespace VELTA::BL {
namespace {

namespace wel = system_audit::wel;
namespace el = winapi::eventlog;

constexpr ULONG kLongRunningCallback = 16;  // WT_EXECUTELONGFUNCTION

// Lower-case hex, padded with zeros to at least the given number of digits: 0x1a with 8 digits
// gives "0000001a", and with 1 digit gives "1a". The buffer has room for the 16 digits of a full
// 64-bit value, so digits must stay below 24.
std::string WelHex(std::uint64_t value, int digits) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%0*llx", digits, static_cast<unsigned long long>(value));
  return buf;
}

std::wstring WelTime(std::uint64_t filetime) {
  return system_audit::convertor::filetime_to_precise_wstring(filetime);
}

// The position of one reading: a record's time and number.
struct WelPosition {
  // The unit depends on the reader: ReadChannel keeps FILETIME values here, ReadClassicChannel
  // whole seconds. Positions of the two must not be compared with each other.
  std::uint64_t time = 0;
  std::uint64_t number = 0;
  // Lets ReadChannel see whether a reading moved the position at all.
  bool operator==(const WelPosition&) const = default;
};

// How much earlier than the checkpoint a query's window starts. The window is
// measured from a moment taken before the query runs; on a busy machine the
// query can run seconds later, and a record written just after the checkpoint
// would then fall out of the window and be lost. Records the margin lets in
// again are skipped by their position, so a wide margin costs only reads.
constexpr std::uint64_t kWindowMarginMs = 60000;

// Whether a record is the checkpoint's own or older.
bool NotAfter(const el::system_values& record, const WelPosition& checkpoint) {
  // With a checkpoint of time 1000 and number 50, the records (999, 60), (1000, 49) and (1000, 50)
  // are skipped, while (1000, 51) is new. The checkpoint's number alone is enough, even when the
  // time differs.
  return record.time_created < checkpoint.time || record.record_id == checkpoint.number ||
         (record.time_created == checkpoint.time && record.record_id <= checkpoint.number);
}

// Maps the level of a modern record to the event type of the classic log, so both readers fill
// EventType with the same values: critical and error give 1, warning gives 2, and the rest,
// including level 0, counts as information and gives 4.
std::uint16_t EventTypeOfLevel(std::uint8_t level) {
  if (level == 1 || level == 2) return 1;
  if (level == 3) return 2;
  return 4;
}

}  // namespace

WindowsEventLogNotification::WindowsEventLogNotification(WindowsEventLogHost& host)
    : host_(host), timer_queue_(tool::system::timer_queue::create()) {}

// Takes the same steps as Stop without the log line. enabled_ is cleared before the timer is
// stopped, so a check in progress leaves its loop at the next record and does not read the channel
// to its end.
WindowsEventLogNotification::~WindowsEventLogNotification() {
  settings_connection_.Disconnect();
  bases_connection_.Disconnect();
  enabled_ = false;
  check_timer_.stop();
}

// The reload runs before the timer starts, so the first check finds filters, documents and
// checkpoints in place. If the settings cannot be read, ReloadSettings throws out of here and the
// timer is not started.
void WindowsEventLogNotification::Start() {
  settings_connection_ =
      host_.SubscribeSettingsChanged([this](std::uint32_t section) { OnSettingsChanged(section); });
  bases_connection_ = host_.SubscribeBasesChanged([this] { OnApplicationBasesChanged(); });
  ReloadSettings();
  check_timer_.start(
      timer_queue_, [this](void*) { CheckWindowsEventLogs(); }, nullptr,
      host_.FirstCheckDelayMs(), host_.CheckPeriodMs(), kLongRunningCallback);
}

void WindowsEventLogNotification::Stop() {
  settings_connection_.Disconnect();
  bases_connection_.Disconnect();
  enabled_ = false;
  check_timer_.stop();
  HANDLER_LOG(400) << "EventLog Reader was deactivated";
}

// Errors end here as a log line and do not travel back into the code that raised the signal; what
// a failed reload had not yet replaced stays in use.
void WindowsEventLogNotification::OnSettingsChanged(std::uint32_t section) {
  if (section != kSection) return;
  try {
    ReloadSettings();
  } catch (const std::exception& e) {
    HANDLER_LOG(200) << "WindowsEventLogNotification::OnSettingsChanged failed: " << e.what();
  }
}

// The reload is wanted for its side effect of loading the rule documents again. While the feature
// is switched off this is left out; the next change of its settings section loads them anyway.
void WindowsEventLogNotification::OnApplicationBasesChanged() {
  Settings::WindowsEventLogNotificationSettings settings;
  if (!host_.GetSettings(settings)) {
    HANDLER_LOG(200) << "Message Filter failed: unabled to load "
                        "WindowsEventLogNotificationSettings.OnApplicationBasesChanged";
    return;
  }
  if (!settings.Enable.Get()) return;
  try {
    ReloadSettings();
  } catch (const std::exception& e) {
    HANDLER_LOG(200) << "WindowsEventLogNotification::OnSettingsChanged failed: " << e.what();
  }
}

// Rebuilds everything the checks depend on. Settings and filters are first made in local
// variables, so an exception up to that point leaves the running state untouched. The channel set
// must be complete before SynchronizeCheckPoints, which drops the checkpoint of a channel that is
// not in it. Throws when the settings cannot be loaded.
void WindowsEventLogNotification::ReloadSettings() {
  Settings::WindowsEventLogNotificationSettings settings;
  if (!host_.GetSettings(settings)) {
    HANDLER_LOG(200) << "Unable to load WindowsEventLogNotificationNotificationSettings";
    throw std::runtime_error("WindowsEventLogNotificationSettings reload settings was failed");
  }
  std::set<std::wstring> channels;
  std::shared_ptr<WelRuleFilter> include;
  std::shared_ptr<WelRuleFilter> exclude;
  if (settings.UseIncludeFilter.Get()) {
    const auto& rules = settings.IncludeFilterRules.Get();
    HANDLER_LOG(400) << "WindowsEventLogNotification include filter size = " << rules.size();
    include = host_.MakeRuleFilter(rules, L"CustomInclude");
    // Only the include filter contributes channels. Exclude rules can just take records away, so a
    // channel named there alone gives no reason to read it.
    channels = include->Channels();
  }
  if (settings.UseExcludeFilter.Get()) {
    const auto& rules = settings.ExcludeFilterRules.Get();
    HANDLER_LOG(400) << "WindowsEventLogNotification exclude filter size = " << rules.size();
    exclude = host_.MakeRuleFilter(rules, L"CustomExclude");
  }
  transfer_mode_ = static_cast<std::int32_t>(settings.TransferMode.Get());
  use_exclude_ = settings.UseExcludeFilter.Get();
  use_include_ = settings.UseIncludeFilter.Get();
  {
    // Held only for the swap, because the steps below lock mutex_ themselves.
    std::lock_guard lock(mutex_);
    include_filter_ = std::move(include);
    exclude_filter_ = std::move(exclude);
  }
  // Both calls add the channels of their document to the same set, on top of those from the
  // include filter.
  LoadDocument(false, channels);
  LoadDocument(true, channels);
  SynchronizeCheckPoints(channels);
  SaveCheckPoints();
  bool active = false;
  try {
    active = host_.MessageBrokerProxy().IsActive();
  } catch (const std::exception& e) {
    HANDLER_LOG(200) << "WindowsEventLogNotification: " << e.what();
  }
  // Reading needs the setting and an active broker proxy. A proxy that throws above counts as
  // inactive, since nothing would take the messages.
  enabled_ = settings.Enable.Get() && active;
  AdjustAuditPolicy(enabled_);
}

// Loads one of the two rule documents; mdr selects both the file and the member that receives it,
// while the schema is common to both. If loading throws, the assignment is not reached and the
// previous document stays in use.
void WindowsEventLogNotification::LoadDocument(bool mdr, std::set<std::wstring>& channels) {
  std::lock_guard lock(mutex_);
  const std::wstring folder = host_.DataFolder();
  try {
    auto document = host_.LoadDocument(folder + (mdr ? kMdrDocument : kEdrDocument),
                                       folder + kSchema);
    (mdr ? mdr_document_ : edr_document_) = document;
    for (const auto& channel : document->channels()) channels.insert(channel);
  } catch (const std::exception& e) {
    HANDLER_LOG(200) << "WindowsEventLogNotificationNotification: unable to load "
                     << (mdr ? "MDR" : "EDR") << " filters: " << e.what();
  }
}

// Makes the checkpoint map match the channel set: known channels keep their position, vanished
// ones lose it, new ones get a fresh one.
void WindowsEventLogNotification::SynchronizeCheckPoints(const std::set<std::wstring>& channels) {
  std::lock_guard lock(mutex_);
  // Stored positions are taken only while the map is empty, as on the first call. Later the map is
  // ahead of the stored context, and reading that again could set channels back. Null entries are
  // ignored, and of two entries with the same source the first one wins.
  if (checkpoints_.empty()) {
    Settings::WindowsEventLogContext stored;
    if (host_.GetContext(stored)) {
      for (const auto& checkpoint : stored.CheckPoints)
        if (checkpoint) checkpoints_.emplace(checkpoint->Source, checkpoint);
    }
  }
  // A channel dropped here and named again by a later reload starts like a new one, not from its
  // old position.
  for (auto it = checkpoints_.begin(); it != checkpoints_.end();) {
    if (channels.count(it->first) == 0)
      it = checkpoints_.erase(it);
    else
      ++it;
  }
  for (const auto& channel : channels) {
    if (checkpoints_.count(channel) != 0) continue;
    auto checkpoint = std::make_shared<CheckPoint>();
    checkpoint->Source = channel;
    // A new channel starts at the present moment. Its older records are not reported: the query's
    // margin may return some of them, but their time lies before the checkpoint and they are
    // skipped.
    checkpoint->Time = platform::GetSystemTimeAsFileTime();
    checkpoint->RecordNumber = 0;
    checkpoints_.emplace(channel, std::move(checkpoint));
  }
  std::wostringstream text;
  text << L"WindowsEventLogNotification CheckPoints:\r\n";
  for (const auto& [name, checkpoint] : checkpoints_)
    text << L"Source: " << name << L", RecNum: " << checkpoint->RecordNumber
         << L", CheckedTime: " << WelTime(checkpoint->Time) << L"\r\n";
  HANDLER_LOG(500) << text.str();
}

// Stores the whole map, not just the changed entries, so the stored context loses dropped channels
// as well.
void WindowsEventLogNotification::SaveCheckPoints() {
  std::lock_guard lock(mutex_);
  Settings::WindowsEventLogContext context;
  for (const auto& [name, checkpoint] : checkpoints_) context.CheckPoints.push_back(checkpoint);
  host_.SetContext(context);
}

// Copies the pointers and not the checkpoints, so a check can read channels for a long time
// without holding mutex_ and still update the shared objects. A checkpoint that a reload drops
// meanwhile lives on until the snapshot is gone; its last update then no longer reaches the map.
std::vector<WindowsEventLogNotification::CheckPointPtr> WindowsEventLogNotification::Snapshot()
    const {
  std::lock_guard lock(mutex_);
  std::vector<CheckPointPtr> out;
  out.reserve(checkpoints_.size());
  for (const auto& [name, checkpoint] : checkpoints_) out.push_back(checkpoint);
  return out;
}

// Hands out copies, so a caller cannot move a position.
std::vector<WindowsEventLogNotification::CheckPoint> WindowsEventLogNotification::CheckPoints()
    const {
  std::vector<CheckPoint> out;
  for (const auto& checkpoint : Snapshot()) out.push_back(*checkpoint);
  return out;
}

// Only ever adds to the audit policy. Disabling the feature returns at once and leaves the policy
// as it is, and a failure is logged without stopping the reload that called it.
void WindowsEventLogNotification::AdjustAuditPolicy(bool enable) {
  if (!enable) return;
  try {
    // Changing the audit policy requires this privilege, so the object has to live until set has
    // run.
    winapi::token_privileges security({L"SeSecurityPrivilege"});
    const audit_policy::subcategory rule_level =
        audit_policy::categories().category_by_id(5).find_subcategory(
            L"MPSSVC Rule-Level Policy Change");
    const ULONG current = rule_level.query();
    // Bit 1 turns on auditing of successful changes. The OR keeps what was already set: a policy
    // of 2 becomes 3, and 1 stays 1.
    const ULONG raised = current | 1u;
    HANDLER_LOG(400) << L"Audit SubCategory: " << rule_level.name() << L", uuid="
                     << platform::FormatGuid(rule_level.guid()) << ", current policy=0x"
                     << WelHex(current, 8) << ", new policy=0x" << WelHex(raised, 8);
    rule_level.set(raised);
  } catch (const std::exception& e) {
    HANDLER_LOG(200) << "WindowsEventLogNotification::AdjustAuditPolicy faild: " << e.what();
  }
}

bool WindowsEventLogNotification::IsActive() const {
  return enabled_.load() && !host_.IsShuttingDown();
}

// The timer's callback, so standard exceptions are kept inside. The inner try belongs to one
// channel: if reading it fails, the others still get their turn and the checkpoints are saved at
// the end.
void WindowsEventLogNotification::CheckWindowsEventLogs() {
  if (!IsActive()) return;
  try {
    VELTA::util::SetThreadMode background;
    // Systems before Vista have only the classic event-log interface.
    const bool modern = platform::GetOsIdentity().major_version > 5;
    for (const auto& checkpoint : Snapshot()) {
      try {
        if (modern)
          ReadChannel(*checkpoint);
        else
          ReadClassicChannel(*checkpoint);
      } catch (const std::exception& e) {
        HANDLER_LOG(200) << L"WindowsEventLogNotification: processing channel: "
                         << checkpoint->Source << L" has been failed: "
                         << platform::Utf8ToWide(e.what());
      }
    }
    SaveCheckPoints();
  } catch (const std::exception& e) {
    HANDLER_LOG(200) << "WindowsEventLogNotification::CheckWindowsEventLogs failed: " << e.what();
  }
}

// Reads the records newer than the checkpoint, oldest first, and then moves the checkpoint to the
// last one handled. An exception leaves before that final step, so the position stays and the next
// check reads the same records again.
void WindowsEventLogNotification::ReadChannel(CheckPoint& checkpoint) {
  const WelPosition saved{checkpoint.Time, checkpoint.RecordNumber};
  // The query's window is taken before the query runs, and its start is cut to
  // whole milliseconds: without a margin the records written just after the
  // checkpoint fall out of it and are lost once a later record moves the
  // checkpoint on. Records the margin lets in again are skipped below. A
  // checkpoint in the future wraps to a window larger than any record's age.
  const std::uint64_t now = platform::GetSystemTimeAsFileTime();
  // FILETIME counts in units of 100 ns, 10000 to the millisecond, and the division rounds up. If
  // 25000 units have passed, 34999 / 10000 gives 3 ms, and the margin makes the window 60003 ms.
  const std::uint64_t diff = now >= saved.time
                                 ? (now - saved.time + 9999) / 10000 + kWindowMarginMs
                                 : (now - saved.time) / 10000;
  const std::wstring query =
      L"Event/System[TimeCreated[timediff(@SystemTime) <= " + std::to_wstring(diff) + L"]]";
  el::evt_reader reader(checkpoint.Source, query,
                        platform::eventlog::EvtQueryChannelPath |
                            platform::eventlog::EvtQueryForwardDirection);
  HANDLER_LOG(500) << L"WindowsEventLogNotification: processing channel: " << checkpoint.Source
                   << L", empty=" << reader.at_end() << L", diff=" << diff << L" ms"
                   << L", CPTT=" << WelTime(saved.time) << L", CPTRN=0x"
                   << platform::Utf8ToWide(WelHex(saved.number, 16));

  // last is the position the checkpoint will take, and current is the record most recently looked
  // at. Both start at the saved position, so an empty result changes nothing.
  WelPosition last = saved;
  WelPosition current = saved;
  // Counts the passes of the outer loop for the log; records read by the inner skip are not
  // included.
  std::uint64_t records = 0;
  bool stop = false;
  auto position_lines = [&](std::wostringstream& out) {
    out << L"SRCNM : " << checkpoint.Source << L"\r\n"
        << L"LSTTG : " << WelTime(last.time) << L"\r\n"
        << L"CPTTG : " << WelTime(current.time) << L"\r\n"
        << L"CPTT  : " << WelTime(saved.time) << L"\r\n"
        << L"LSTRN : 0x" << platform::Utf8ToWide(WelHex(last.number, 16)) << L"\r\n"
        << L"CPTRN : 0x" << platform::Utf8ToWide(WelHex(saved.number, 16)) << L"\r\n";
  };
  auto record_line = [&](const char* what, const el::system_values& system) {
    HANDLER_LOG(400) << L"WindowsEventLogNotification: " << what << L": SRCNM="
                     << checkpoint.Source << L", EVTID=" << system.event_id << L", CPTTG="
                     << WelTime(current.time) << L", CPTT=" << WelTime(saved.time)
                     << L", CPTRN=0x" << platform::Utf8ToWide(WelHex(saved.number, 16))
                     << L", CRNTRN=0x" << platform::Utf8ToWide(WelHex(system.record_id, 16));
  };

  while (IsActive() && !reader.at_end()) {
    ++records;
    el::system_values system = reader.system();
    if (last.time == 0) last = {system.time_created, system.record_id};
    current = {system.time_created, system.record_id};
    // For a checkpoint at time 100 and number 7, take the records (98, 5), (100, 7) and (100, 8).
    // The first enters this branch, the inner loop passes over the second, and the third is
    // neither older nor numbered 7 or less, so it falls through to ProcessRecord.
    if (system.time_created < saved.time || system.record_id == saved.number) {
      // Every record up to the checkpoint's own is skipped, not only the first.
      do {
        reader.next();
        if (reader.at_end()) break;
        system = reader.system();
      } while (NotAfter(system, saved));
      if (reader.at_end()) {
        std::wostringstream out;
        out << L"WindowsEventLogNotification: stop processing:\r\n";
        position_lines(out);
        out << L"DIFF  : " << diff << L" ms \r\n" << L"RCRDS : " << records;
        HANDLER_LOG(500) << out.str();
        // The channel ended during the skip, and current still holds the record at which the skip
        // began. The flag keeps that old position from being taken over as the new checkpoint.
        stop = true;
        break;
      }
      // The skip moved the reader on, so current has to follow to the record that is about to be
      // processed.
      current = {system.time_created, system.record_id};
      std::wostringstream out;
      out << L"WindowsEventLogNotification: move next:\r\n";
      position_lines(out);
      out << L"NXTRN : 0x" << platform::Utf8ToWide(WelHex(system.record_id, 16)) << L"\r\n"
          << L"DIFF  : " << diff << L" ms \r\n"
          << L"EvtId : " << system.event_id;
      HANDLER_LOG(300) << out.str();
    } else if (system.time_created == saved.time && system.record_id <= saved.number) {
      record_line("continue", system);
      // Same time as the checkpoint but a lower number, such as 6 against 7. Setting current back
      // to the saved position keeps the checkpoint from moving backwards if this was the last
      // record.
      current = saved;
      reader.next();
      continue;
    }
    record_line("current", system);
    // The reader still stands on this record and renders it inside the call, so next must come
    // afterwards.
    ProcessRecord(reader, system);
    reader.next();
  }
  // The loop ended at the end of the channel or because reading was switched off. current is then
  // the last record handled, and the next check goes on from there.
  if (!stop) last = current;
  HANDLER_LOG(500) << L"WindowsEventLogNotification: processed channel: " << checkpoint.Source
                   << L", diff=" << diff << L" ms" << L", CPTT=" << WelTime(saved.time)
                   << L", CPTRN=0x" << platform::Utf8ToWide(WelHex(saved.number, 16))
                   << L", CRNTT=" << WelTime(current.time) << L", CRNTRN=0x"
                   << platform::Utf8ToWide(WelHex(current.number, 16)) << L", LSTT="
                   << WelTime(last.time) << L", LSTRN=0x"
                   << platform::Utf8ToWide(WelHex(last.number, 16)) << L", stopProcessing"
                   << stop;
  if (!(last == saved)) {
    checkpoint.Time = last.time;
    checkpoint.RecordNumber = last.number;
  }
}

// Takes the reader's current record from its rendered values to a published message. The record is
// matched first; the text line and the message itself are made only if some consumer wants it.
void WindowsEventLogNotification::ProcessRecord(const el::evt_reader& reader,
                                                const el::system_values& system) {
  // The variant arrays point into these buffers, strings included, so both must outlive every use
  // of system_array and user_array below.
  std::vector<std::uint8_t> system_buffer;
  std::vector<std::uint8_t> user_buffer;
  const DWORD system_count = reader.render_system(system_buffer);
  const DWORD user_count = reader.render_user(user_buffer);
  const auto* system_array = reinterpret_cast<const el::EVT_VARIANT*>(system_buffer.data());
  const auto* user_array = reinterpret_cast<const el::EVT_VARIANT*>(user_buffer.data());
  MdrIdentity mdr;
  const bool mdr_enabled = host_.MdrEnabled(&mdr);
  // With managed detection on, the user and machine ids go into the record as two further named
  // values. They have to be added before the record is built, because the rules are matched
  // against it.
  std::vector<wel::event_record::value_type> extra;
  if (mdr_enabled) {
    extra.emplace_back(L"p1000", platform::Utf8ToWide(mdr.user_id));
    extra.emplace_back(L"p1001", system_audit::convertor::to_hex_wstring(mdr.machine_id.data(),
                                                                         mdr.machine_id.size()));
  }
  const wel::event_record record =
      wel::make_event_record(system_array, system_count, user_array, user_count, extra);
  // Comes before the decision, so a recording also holds the records that no rule selects.
  if (host_.IsRecording())
    host_.InjectWelMessage(system.event_id, platform::Utf8ToWide(wel::to_json(record)),
                           reader.render_xml());
  std::wstring rule;
  const std::int32_t mask = DecideConsumers(system.event_id, record, mdr_enabled, &rule);
  // An empty mask means that neither consumer wants the record, and the message is not built.
  if (mask == 0) return;
  auto event = std::make_shared<Messages::WelEvent>();
  event->SourceName = system.provider;
  event->RuleName = rule;
  event->Text = wel::log_event_line(system_array, system_count, user_array, user_count);
  event->Xml = platform::WideToUtf8(reader.render_xml());
  event->EventId = system.event_id;
  event->EventType = EventTypeOfLevel(system.level);
  event->Channel = system.channel;
  event->Producers = mask;
  Publish(event);
}

void WindowsEventLogNotification::Publish(const std::shared_ptr<Messages::WelEvent>& event) {
  HANDLER_LOG(500) << "WindowsEventLogNotify: eventId=" << event->EventId
                   << ", producer=" << event->Producers << ":\r\n"
                   << "Text: " << event->Text;
  host_.MessageBrokerProxy().Process(event);
}

// Reads a channel through the classic interface, newest record first, until it meets the
// checkpoint. The new position is therefore the first record seen and not the last. A log that
// cannot be opened is logged and skipped, with its checkpoint unchanged.
void WindowsEventLogNotification::ReadClassicChannel(CheckPoint& checkpoint) {
  HANDLE log = platform::eventlog::OpenEventLogW(nullptr, checkpoint.Source.c_str());
  if (log == nullptr) {
    HANDLER_LOG(500) << L"WindowsEventLogNotification failed: unable to open event log="
                     << checkpoint.Source << L", err=0x"
                     << platform::Utf8ToWide(WelHex(platform::GetLastError(), 1));
    return;
  }
  // Closes the log on each way out of the function, including an exception from a rule match or
  // from the broker.
  struct Closer {
    HANDLE log;
    ~Closer() { platform::eventlog::CloseEventLog(log); }
  } closer{log};

  // Classic records carry whole seconds, so the checkpoint is brought to that unit before the two
  // are compared.
  const std::uint64_t saved_seconds = wel::filetime_to_classic_time(checkpoint.Time);
  const std::uint64_t saved_number = checkpoint.RecordNumber;
  HANDLER_LOG(500) << L"WindowsEventLogNotification: processing channel: " << checkpoint.Source
                   << L", CPTT=" << saved_seconds << L", CPTRN=0x"
                   << platform::Utf8ToWide(WelHex(saved_number, 16));
  std::vector<std::uint8_t> buffer;
  bool stop = false;
  bool have_newest = false;
  WelPosition newest;
  WelPosition current{saved_seconds, saved_number};
  while (!stop && IsActive()) {
    const el::record_collection records = el::read_records(
        log,
        platform::eventlog::EVENTLOG_SEQUENTIAL_READ | platform::eventlog::EVENTLOG_BACKWARDS_READ,
        buffer);
    if (records.empty()) break;
    for (const el::EVENTLOGRECORD* r : records) {
      if (!IsActive()) {
        stop = true;
        break;
      }
      // With a checkpoint at second 1000 and number 40, records arrive as 42 (second 1001), 41
      // (second 1000) and 40. Number 41 is still new, because its second is not below 1000; number
      // 40 ends the reading.
      if (r->TimeGenerated < saved_seconds || r->RecordNumber == saved_number) {
        HANDLER_LOG(500) << L"WindowsEventLogNotification: stop processing:\r\n"
                         << L"LN:" << checkpoint.Source << L", LT:" << newest.time << L", GT:"
                         << r->TimeGenerated << L", CP:" << saved_seconds << L", LRN:"
                         << newest.number << L", CRN:" << saved_number;
        stop = true;
        break;
      }
      current = {r->TimeGenerated, r->RecordNumber};
      // Set once, by the first new record, which is the newest because the log is read backwards.
      if (!have_newest) {
        newest = current;
        have_newest = true;
      }
      const std::wstring source = el::source_name(*r);
      const std::vector<std::wstring> strings = el::insertion_strings(*r, 50);
      el::system_values system;
      // The low 16 bits hold the event code; the upper ones carry severity and facility.
      // 0xC0001B58 gives 0x1B58, which is event 7000.
      system.event_id = static_cast<std::uint16_t>(r->EventID & 0xFFFF);
      system.record_id = r->RecordNumber;
      HANDLER_LOG(400) << L"WindowsEventLogNotification: current: SRCNM=" << checkpoint.Source
                       << L", EVTID=" << system.event_id << L", CPTTG=" << r->TimeGenerated
                       << L", CPTT=" << saved_seconds << L", CPTRN=0x"
                       << platform::Utf8ToWide(WelHex(saved_number, 16)) << L", CRNTRN=0x"
                       << platform::Utf8ToWide(WelHex(r->RecordNumber, 16));
      const wel::event_record record = wel::make_event_record(checkpoint.Source, *r, strings);
      std::wstring rule;
      // No identity is asked for, as the record built on this path takes no additional values;
      // only the yes or no matters.
      const std::int32_t mask =
          DecideConsumers(system.event_id, record, host_.MdrEnabled(nullptr), &rule);
      // A record that nobody wants was already considered for newest above, so it can still move
      // the checkpoint and is not read again for want of a match.
      if (mask == 0) continue;
      auto event = std::make_shared<Messages::WelEvent>();
      event->SourceName = source;
      event->RuleName = rule;
      event->Text = wel::log_event_line_xp(checkpoint.Source, *r, strings);
      event->Xml = wel::event_record_to_xml(checkpoint.Source, *r, strings);
      event->EventId = system.event_id;
      // Already a classic event type, so EventTypeOfLevel is not needed here.
      event->EventType = r->EventType;
      event->Channel = source;
      event->Producers = mask;
      Publish(event);
    }
  }
  HANDLER_LOG(500) << L"WindowsEventLogNotification: processed channel: " << checkpoint.Source
                   << L", CPTT=" << saved_seconds << L", CPTRN=0x"
                   << platform::Utf8ToWide(WelHex(saved_number, 16)) << L", CRNTT="
                   << current.time << L", CRNTRN=0x"
                   << platform::Utf8ToWide(WelHex(current.number, 16)) << L", LSTT="
                   << newest.time << L", LSTRN=0x"
                   << platform::Utf8ToWide(WelHex(newest.number, 16)) << L", stopProcessing="
                   << stop;
  // Without a new record the checkpoint keeps its value. Otherwise the seconds go back to a
  // FILETIME, which then has no fraction of a second.
  if (have_newest) {
    checkpoint.Time = wel::classic_time_to_filetime(static_cast<std::uint32_t>(newest.time));
    checkpoint.RecordNumber = newest.number;
  }
}

// Returns the consumers of a record as bits, or 0 if there are none. rule_name must not be null;
// it is cleared first and stays empty when no rule document matched, as with the custom filters.
std::int32_t WindowsEventLogNotification::DecideConsumers(std::uint32_t event_id,
                                                          const wel::event_record& record,
                                                          bool mdr_enabled,
                                                          std::wstring* rule_name) const {
  std::shared_ptr<WelRuleFilter> include;
  std::shared_ptr<WelRuleFilter> exclude;
  std::shared_ptr<wel::event_rule_set> edr;
  std::shared_ptr<wel::event_rule_set> mdr;
  {
    // Takes its own references and lets go of the lock, so matching holds up nobody, and a reload
    // may swap the filters meanwhile without destroying the ones in use.
    std::lock_guard lock(mutex_);
    include = include_filter_;
    exclude = exclude_filter_;
    edr = edr_document_;
    mdr = mdr_document_;
  }
  rule_name->clear();
  // The defaults differ. Telemetry gets a record unless something drops it, so with neither a
  // filter nor a document in play it passes; managed detection needs a matching rule.
  bool edr_dropped = false;
  // In this mode the custom filters take the place of the EDR document, which is not consulted at
  // all. Managed detection below is decided the same way in either mode.
  if (transfer_mode_.load() == 2) {
    if (use_include_.load() && include) {
      edr_dropped = !include->Match(record);
      HANDLER_LOG(500) << "WindowsEventLogNotify: eventId=" << event_id
                       << " custom include by filter: filtered=" << edr_dropped;
    }
    // Runs after the include filter and can only drop, so a record that matches both filters is
    // dropped.
    if (use_exclude_.load() && exclude && exclude->Match(record)) {
      edr_dropped = true;
      HANDLER_LOG(500) << "WindowsEventLogNotify: eventId=" << event_id
                       << " custom excluded by filter: filtered=" << edr_dropped;
    }
  } else if (edr) {
    // The id check comes first and spares the full match for events that no rule of the document
    // mentions.
    if (!edr->has_event_id(event_id)) {
      edr_dropped = true;
    } else {
      const auto names = edr->match(record);
      edr_dropped = names.empty();
      if (!names.empty()) *rule_name = *names.begin();
    }
  }
  bool mdr_dropped = true;
  if (mdr_enabled && mdr && mdr->has_event_id(event_id)) {
    const auto names = mdr->match(record);
    // When both documents match, the name from this one replaces the name set by the EDR rule,
    // since the message has room for one.
    if (!names.empty()) {
      mdr_dropped = false;
      *rule_name = *names.begin();
    }
  }
  // The two answers are independent: a record may go to one consumer, to both, or to neither, and
  // only the last case yields 0 and makes the callers drop it.
  return (edr_dropped ? 0 : Messages::WelEvent::kTelemetry) |
         (mdr_dropped ? 0 : Messages::WelEvent::kManagedDetection);
}

}  // namespace VELTA::BL
