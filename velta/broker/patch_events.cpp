/*
 * Turns the stored record of a patch run into product events, choosing by the record's stage which
 * of its two name lists to publish. PublishAllPatchEvents hands the antipatch list, the patch list
 * or both to PublishList, which splits them at semicolons and calls the writers. Recalls go out
 * before applies, and the reboot event, when needed, comes last. The writers are plain callbacks,
 * so the stage logic does not depend on the notifier that WritersOf binds them to.
 */
#include "velta/broker/patch_events.h"

#include "platform/base/text.h"
#include "velta/broker/log.h"

namespace VELTA::BL {

namespace {

std::string Narrow(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

// One failure event for the whole list, else one event per name.
void PublishList(const AppliedPatchRecord& record, const std::wstring& names, const char* step,
                 const char* failed, const char* each, const char* item,
                 const std::function<void(const PatchRecord&)>& fail,
                 const std::function<void(const PatchRecord&)>& done) {
  if (record.error_code != 0) {
    VELTA_BROKER_LOG(500) << step << ": " << failed << ":\r\n"
                          << "rtid=" << Narrow(record.rtid) << "\r\n"
                          << "error_code=" << record.error_code << "\r\n"
                          << "internal_error_code=" << record.internal_error_code << "\r\n"
                          << item << "=" << Narrow(names);
    // The list goes out unsplit, so a failure of "A;B" is one event naming both. The cast wraps a
    // negative code: -1 is reported as 4294967295.
    fail(PatchRecord{record.rtid, names, L"", static_cast<std::uint32_t>(record.error_code)});
    return;
  }
  VELTA_BROKER_LOG(500) << step << ": successful events";
  std::size_t start = 0;
  // With "A;;B" the passes yield "A", an empty name that is skipped, and "B"; start then becomes
  // 5, past the size of 4, and the loop ends. A start equal to the size, as after a trailing
  // semicolon, is still valid for substr and gives an empty name.
  while (start <= names.size()) {
    std::size_t end = names.find(L';', start);
    if (end == std::wstring::npos) end = names.size();
    const std::wstring name = names.substr(start, end - start);
    if (!name.empty()) {
      VELTA_BROKER_LOG(500) << step << ": " << each << "=" << Narrow(name);
      done(PatchRecord{record.rtid, name, L"", 0});
    }
    start = end + 1;
  }
}

void PublishApplyPatchesEvents(const AppliedPatchRecord& record, const PatchEventWriters& w) {
  PublishList(record, record.patch, "PublishApplyPatchesEvents", "fail applied", "applied",
              "patch", w.not_applied, w.applied);
}

void PublishRecallPatchesEvents(const AppliedPatchRecord& record, const PatchEventWriters& w) {
  PublishList(record, record.antipatch, "PublishRecallPatchesEvents", "fail recalled", "recalled",
              "antipatch", w.not_recalled, w.recalled);
}

void PublishRebootEvent(const PatchEventWriters& w) {
  VELTA_BROKER_LOG(500) << "PublishRebootEvent: enter";
  w.reboot();
}

}  // namespace

// The lambdas hold a reference to the notifier, so it must outlive the returned writers and their
// copies.
PatchEventWriters WritersOf(ProductEventWriter& notifier) {
  PatchEventWriters w;
  w.applied = [&notifier](const PatchRecord& r) { notifier.WritePatchApplied(r); };
  w.recalled = [&notifier](const PatchRecord& r) { notifier.WritePatchRecalled(r); };
  w.not_applied = [&notifier](const PatchRecord& r) { notifier.WritePatchesNotApplied(r); };
  w.not_recalled = [&notifier](const PatchRecord& r) { notifier.WritePatchesNotRecalled(r); };
  w.reboot = [&notifier] { notifier.WriteOSRebootRequiredToCompleteUpdate(); };
  return w;
}

bool PublishAllPatchEvents(AppliedPatchRecord& record, bool* updated,
                           const PatchEventWriters& writers) {
  VELTA_BROKER_LOG(500) << "PublishAllPatchEvents: enter";
  if (updated != nullptr) *updated = false;
  const std::int32_t stage = record.stage;
  if (stage == 0 || stage == 1 || stage == 3) {
    VELTA_BROKER_LOG(500) << "PublishAllPatchEvents: not completed stage. exit";
    return false;
  }
  if (stage == 2) {
    VELTA_BROKER_LOG(500) << "PublishAllPatchEvents: recall events";
    PublishRecallPatchesEvents(record, writers);
    if (!record.patch.empty()) {
      // The recalls are out but patches still wait. Clearing the list keeps the recalled names
      // from being published again when the record comes back at stage 4.
      record.antipatch.clear();
      if (updated != nullptr) *updated = true;
      VELTA_BROKER_LOG(500)
          << "PublishAllPatchEvents: do not publish Reboot event until patches will be applied";
      return false;
    }
  } else if (stage == 4) {
    VELTA_BROKER_LOG(500) << "PublishAllPatchEvents: apply events";
    // Without this check an empty list with an error code would emit a recall failure that names
    // no patch.
    if (!record.antipatch.empty()) PublishRecallPatchesEvents(record, writers);
    PublishApplyPatchesEvents(record, writers);
  }
  if (record.reboot_required) PublishRebootEvent(writers);
  VELTA_BROKER_LOG(500) << "PublishAllUpdateEvents: events published.";
  return true;
}

}  // namespace VELTA::BL
