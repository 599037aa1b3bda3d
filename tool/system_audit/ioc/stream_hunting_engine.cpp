/*
 * Runs one scanned item through the loaded hunts in their order and folds each outcome into that
 * hunt's earlier record. The progress lives with the caller, who passes in the list of the
 * previous item and keeps the returned one for the next. One mutex guards the hunt list for the
 * whole pass, so the hunts and `proceed` run under it and must not call `add_hunt` or `match` of
 * the same engine.
 */
#include "tool/system_audit/ioc/stream_hunting_engine.h"

#include <optional>
#include <unordered_map>

#include "tool/system_audit/ioc/term.h"
#include "tool/system_audit/ioc/term_facts.h"
#include "tool/system_audit/logger.h"

namespace system_audit::ioc {

const char* hunt_state_name(std::int32_t state) {
  switch (state) {
    case pre_matched:
      return "pre_matched";
    case not_matched:
      return "not_matched";
    case not_complete:
      return "not_complete";
    case partial_matched:
      return "partial_matched";
    case matched:
      return "matched";
    default:
      return "unknown";
  }
}

// State and context are replaced, while objects and ids pile up: a list of two merged with a list
// of one has three entries, repeats included, whereas the set keeps one of each.
void hunt_match::merge(const hunt_match& source) {
  state = source.state;
  list.insert(list.end(), source.list.begin(), source.list.end());
  set.insert(source.set.begin(), source.set.end());
  context = source.context;
}

void stream_hunting_engine::add_hunt(std::shared_ptr<search> hunt) {
  std::lock_guard lock(mutex_);
  hunts_.push_back(std::move(hunt));
}

bool stream_hunting_engine::find_previous_result(const std::wstring& key,
                                                 const std::vector<hunt_result>& previous,
                                                 hunt_result& out) {
  for (const auto& result : previous) {
    if (result.uuid == key) {
      out = result;
      return true;
    }
  }
  return false;
}

std::vector<hunt_result> stream_hunting_engine::match(const std::shared_ptr<scan_item>& item,
                                                      const std::vector<hunt_result>& previous) {
  return match(item, previous, [] { return true; });
}

std::vector<hunt_result> stream_hunting_engine::match(const std::shared_ptr<scan_item>& item,
                                                      const std::vector<hunt_result>& previous,
                                                      const std::function<bool()>& proceed) {
  std::vector<hunt_result> results;
  std::lock_guard lock(mutex_);
  if (hunts_.empty()) return results;
  // The first previous record of each hunt, as find_previous_result finds it.
  std::unordered_map<std::wstring, const hunt_result*> earlier;
  earlier.reserve(previous.size());
  // `emplace` leaves an existing key alone, so the first record wins for a repeated uuid. The
  // pointers lead into `previous`, which must stay unchanged during the loop.
  for (const auto& result : previous) earlier.emplace(result.uuid, &result);
  // The item's facts, made once for every hunt of this pass.
  const auto t = std::dynamic_pointer_cast<term>(item);
  std::optional<term_facts> facts;
  // An item that is not a term leaves `t` null and `facts` empty, and the hunts then get null for
  // both.
  if (t) facts.emplace(*t);

  const std::shared_ptr<ioc_context> none;
  for (const auto& h : hunts_) {
    const auto found = earlier.find(h->uuid());
    const hunt_result* continued = found != earlier.end() ? found->second : nullptr;
    hunt_match current;
    h->match(current, t, facts ? &*facts : nullptr, continued ? continued->match.context : none);
    if (current.state == matched || current.state == partial_matched) {
      // Starting from a copy of the earlier record is what lets matches gather over several items.
      hunt_result candidate = continued ? *continued : hunt_result{};
      candidate.name = h->name();
      candidate.uuid = h->uuid();
      candidate.last_modified = h->last_modified();
      candidate.match.merge(current);
      results.push_back(std::move(candidate));
    } else if (continued) {
      // Without progress the earlier record goes on as it was, with its old context; what
      // `current` holds is dropped.
      results.push_back(*continued);
    }
    // Asked after the outcome is stored, so a cancel keeps the result of the hunt just run.
    if (!proceed()) {
      if (log_enabled(400))
        logger().stream(400) << "matching with stream hunting engine was canceled";
      break;
    }
  }
  return results;
}

}  // namespace system_audit::ioc
