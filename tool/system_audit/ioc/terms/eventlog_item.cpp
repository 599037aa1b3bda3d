/*
 * Answers the document paths of one event-log record, mostly straight from its fields. The path is
 * looked up in a table, and its position picks the case and with it the kind of value; `exists`
 * searches the same table. Binary data and times are converted on request, not when the term is
 * made.
 */
#include "tool/system_audit/ioc/terms/eventlog_item.h"

#include "tool/system_audit/convertor.h"

namespace system_audit::ioc::terms {

namespace {

// Positions are the case labels of `attribute`: "EID" is 0 and "writeTime" is 18. Append new paths
// at the end, or renumber the cases behind them.
constexpr std::wstring_view kEventLogPaths[] = {
    L"EventLogItem/EID",
    L"EventLogItem/ExecutionProcessId",
    L"EventLogItem/ExecutionThreadId",
    L"EventLogItem/index",
    L"EventLogItem/reserved",
    L"EventLogItem/categoryNum",
    L"EventLogItem/category",
    L"EventLogItem/type",
    L"EventLogItem/log",
    L"EventLogItem/source",
    L"EventLogItem/CorrelationActivityId",
    L"EventLogItem/CorrelationRelatedActivityId",
    L"EventLogItem/machine",
    L"EventLogItem/user",
    L"EventLogItem/message",
    L"EventLogItem/unformattedMessage/string",
    L"EventLogItem/blob",
    L"EventLogItem/genTime",
    L"EventLogItem/writeTime",
};

}  // namespace

std::wstring eventlog_item::name() const {
  return L"EventLogItem";
}

term_value eventlog_item::attribute(const std::wstring& path) const {
  const eventlog_record& r = record_;
  switch (find_path(path, kEventLogPaths).value_or(~std::size_t{0})) {
    case 0:
      return make_uint32_value(r.event_id);
    case 1:
      return make_uint32_value(r.process_id);
    case 2:
      return make_uint32_value(r.thread_id);
    case 3:
      return make_uint64_value(r.record_id);
    case 4:
      return make_uint64_value(r.reserved);
    case 5:
      return make_uint16_value(r.task);
    case 6:
      return make_text_value(r.task_name);
    case 7:
      return make_text_value(r.level_name);
    case 8:
      return make_text_value(r.channel);
    case 9:
      return make_text_value(r.provider);
    case 10:
      return make_text_value(r.activity_id);
    case 11:
      return make_text_value(r.related_activity_id);
    case 12:
      return make_text_value(r.computer);
    case 13:
      return make_text_value(r.user_name);
    case 14:
      return make_text_value(r.message);
    case 15:
      // A list becomes one fact per string, so an empty list gives none. In a join, a record with
      // other than one string here raises "invalid join data" in `term_facts`.
      return make_text_list_value(r.data_strings);
    case 16:
      // Encoded anew at each call; `term_facts` keeps the outcome for the hunts of a pass.
      return make_text_value(convertor::to_base64_wstring(r.binary_data));
    // Both times are the creation time: the written time of a record says
    // when the log took it, not when it happened.
    case 17:
    case 18:
      return make_int64_value(convertor::filetime_to_unix_time(r.time_created));
    default:
      throw_unknown_attribute();
  }
}

bool eventlog_item::exists(const std::wstring& path) const {
  return find_path(path, kEventLogPaths).has_value();
}

}  // namespace system_audit::ioc::terms
