// The cloud-network (Qel) service of the replay: built inside the utility's
// own process as the main service builds its own, so that the process and
// image-load filters can ask for reputations.
#pragma once

#include <memory>
#include <string>

#include "velta/qel_service.h"

namespace VELTA::Shell::Playback {

// The configuration of the service: the cloud network switched on and agreed
// to, with statistics and file reputation requests; the proxy (with its user
// and password) when one is given. The password is kept as the service keeps
// every stored password, encrypted by `encrypt` (empty: the UTF-16 bytes).
BL::QelServiceConfiguration MakeQelServiceConfiguration(
    const std::wstring& proxy, const std::wstring& user, const std::wstring& password,
    const std::function<std::vector<std::uint8_t>(std::vector<std::uint8_t>)>& encrypt = {});

// "CreateQELService": the connected service over that configuration, with
// no transport notification receiver. Throws when the service's components
// cannot be built.
std::shared_ptr<BL::IQelService> CreateQELService(const std::wstring& proxy,
                                                  const std::wstring& user,
                                                  const std::wstring& password);

}  // namespace VELTA::Shell::Playback
