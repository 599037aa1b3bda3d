// Filters added through the management API under a dynamic session of the
// test's own, for the tests of what they classify: the product's shapes of
// condition (not loopback, a remote IPv4 network, a remote port range, an
// application).
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/base/guid.h"
#include "platform/wfp/fwpm.h"

namespace platform::wfp::testing {

struct FilterSpec {
  GUID layer = FWPM_LAYER_ALE_AUTH_CONNECT_V4;
  bool other_sublayer = false;  // the second sublayer of the set
  FWP_ACTION_TYPE action = FWP_ACTION_BLOCK;
  std::optional<UINT8> weight;  // FWP_EMPTY without
  bool not_loopback = false;
  // "127.0.10.5" and its mask, host order.
  std::optional<std::pair<UINT32, UINT32>> remote;
  std::optional<std::pair<UINT16, UINT16>> remote_ports;
  std::optional<std::vector<UINT8>> app_id;  // FWPM_CONDITION_ALE_APP_ID
};

// An IPv4 address in host order ("127.0.10.5").
UINT32 V4(const char* text);

class FilterSet {
 public:
  // Opens the session and adds the provider and two sublayers.
  FilterSet();
  ~FilterSet();
  FilterSet(const FilterSet&) = delete;
  FilterSet& operator=(const FilterSet&) = delete;

  // The filter's key; a GUID of zeros when the engine refused it.
  GUID Add(const FilterSpec& spec);
  // The isolation engine's blocking filter of a layer: all but loopback.
  GUID BlockAllButLoopback(const GUID& layer);

 private:
  HANDLE engine_ = nullptr;
};

}  // namespace platform::wfp::testing
