// The agent's view of the patch information store over nelmor.dat: a stored
// patching run as an AppliedPatchRecord, an offered patch as a Nelmor entry.
#pragma once

#include <memory>
#include <string>

#include "velta/feature_views.h"

namespace VELTA::Storages {
struct _PatchingInfo;
}

namespace VELTA::BL {

// Opens the store with the hidden attribute; null when the file does not hold
// the store's tables.
class NelmorPatchStoreOpener : public AppliedPatchStoreOpener {
 public:
  std::unique_ptr<AppliedPatchStore> Open(const std::wstring& path) override;
};

// A stored run as the agent handles it: stage as `published`, the ";"-separated
// codes of patch (State 2) and antipatch (State 3) as the patch list.
AppliedPatchRecord ToAppliedPatchRecord(const Storages::_PatchingInfo& row);
// Every field back; a record without the code texts gives its lists joined
// with ";".
Storages::_PatchingInfo ToPatchingInfo(const AppliedPatchRecord& record);

}  // namespace VELTA::BL
