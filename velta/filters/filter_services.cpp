/*
 * Puts two thin layers between callers and the agent's services: an image lookup over a shared
 * cache, and a forwarder that asks for the current service on every call. Neither adds retries or
 * translates results, so return values and exceptions of the target reach the caller unchanged.
 */
#include "velta/filters/filter_services.h"

#include "tool/system_audit/image_info_cache.h"
#include "tool/system_audit/not_found_error.h"
#include "velta/filters/qel_lazy_init.h"

namespace VELTA::BL {

ImageCacheFinder::ImageCacheFinder(std::shared_ptr<system_audit::caches::image_info_cache> cache)
    : cache_(std::move(cache)) {}

system_audit::image_info ImageCacheFinder::find(const std::vector<std::uint8_t>& image_hash) {
  // A missing cache is accepted at construction and reported here as an unknown image, so callers
  // handle both cases with one catch.
  if (!cache_) throw system_audit::not_found_error("image not found");
  return cache_->find(image_hash);
}

// Each call holds the service in force for its own duration, so the agent may
// replace it meanwhile.
std::int32_t QelServiceLazyInit::GetFileReputation(const std::wstring& path,
                                                   const std::vector<std::uint8_t>& md5) {
  // Keep service_() inside each forwarding call; a result stored in a member would tie later calls
  // to a service already replaced.
  return service_()->GetFileReputation(path, md5);
}

void QelServiceLazyInit::SendRawDataStatistics(const qel::stat::ProtoRawDataStatistics& record) {
  service_()->SendRawDataStatistics(record);
}

void QelServiceLazyInit::SendHealthStatistics(const qel::sandbox::HealthStat& record) {
  service_()->SendHealthStatistics(record);
}

std::string QelServiceLazyInit::SerializeRawDataStatistics(
    const qel::stat::ProtoRawDataStatistics& record) {
  return service_()->SerializeRawDataStatistics(record);
}

bool QelServiceLazyInit::DeserializeRawDataStatistics(const std::string& bytes,
                                                      qel::stat::ProtoRawDataStatistics& record) {
  // This may reach a different service from the one that serialized the bytes, since each call
  // fetches its own.
  return service_()->DeserializeRawDataStatistics(bytes, record);
}

void QelServiceLazyInit::SendRawData(const std::string& bytes) {
  service_()->SendRawData(bytes);
}

std::string QelServiceLazyInit::FetchSignedMdrTasks(const MdrRequestKey& key, void* signer) {
  return service_()->FetchSignedMdrTasks(key, signer);
}

std::string QelServiceLazyInit::FetchMdrTasks(const MdrRequestKey& key) {
  return service_()->FetchMdrTasks(key);
}

std::string QelServiceLazyInit::FetchTrustedMdrTasks(const MdrRequestKey& key) {
  return service_()->FetchTrustedMdrTasks(key);
}

std::uint8_t QelServiceLazyInit::GetExtendedState() {
  return service_()->GetExtendedState();
}

void QelServiceLazyInit::SetTransportNotification(QEL::TransportNotification* receiver) {
  // The pointer goes to the service in force now; no copy is kept here for a successor.
  service_()->SetTransportNotification(receiver);
}

}  // namespace VELTA::BL
