#include "velta/filters/autostart_entry_filter.h"

#include "velta/filters/filter_log.h"
#include "velta/messages/process_messages.h"
#include "velta/qel_service.h"

namespace VELTA::BL::Filters {

AutoStartEntryFilter::AutoStartEntryFilter(const Settings::LoadImageNotificationSettings& settings,
                                           const std::wstring& include_document_path,
                                           const std::wstring& exclude_document_path,
                                           const std::wstring& schema_path,
                                           std::shared_ptr<IQelService> reputation)
    : LoadImageDecision(
          ImageLoadFilter::WithSignerExclusions(settings),
          Filter::FilterDocuments{include_document_path, exclude_document_path, schema_path},
          Filter::NetworkOrder::PredefinedFirst, "AutoStartEntryFilter", "AutoStartEntryFilter",
          &LoadImageFilter::LoadRules,
          [](const LoadImageRules& rules, const wchar_t* name, bool) {
            return MakeLoadImageFilter(rules, name);
          }),
      useQel_(settings.UseQel.Get()),
      reputation_(std::move(reputation)) {}

AutoStartEntryFilter::~AutoStartEntryFilter() = default;

Settings::LoadImageNotificationSettings AutoStartEntryFilter::ProducerSettings() {
  Settings::LoadImageNotificationSettings settings;
  settings.UseQel = true;
  return settings;
}

void AutoStartEntryFilter::CreateFacts(LoadImageFacts& facts,
                                       const Messages::AutoStartEntry& event) const {
  facts = LoadImageFacts{};
  if (const auto& image = event.image()) FillModuleFacts(facts, *image, "AutoStartEntryFilter");
}

bool AutoStartEntryFilter::IsFiltered(const Messages::AutoStartEntry& event,
                                      ImageLoadFilterResult& result) const {
  // An entry without image information is never dropped for trust.
  bool trusted = false;
  const auto& image = event.image();
  if (useQel_ && image && reputation_) {
    result.reputation = reputation_->GetFileReputation(image->file_path(), image->image_hash_md5());
    trusted = result.reputation == 2;
    VELTA_FILTER_LOG(500) << "AutoStartEntryFilter::IsFiltered filtered by qel: filtered="
                          << (trusted ? "true" : "false");
  }
  return Decide(
      "AutoStartEntryFilter", useQel_, trusted,
      [&](LoadImageFacts& facts) { CreateFacts(facts, event); }, result);
}

bool AutoStartEntryFilter::IsFiltered(const Messages::AutoStartEntry& event) const {
  ImageLoadFilterResult result;
  return IsFiltered(event, result);
}

}  // namespace VELTA::BL::Filters
