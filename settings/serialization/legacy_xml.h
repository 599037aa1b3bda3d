// Upgrades of settings documents written by older versions before they are
// read. Older writers gave two keys of the interactive-input rule the same
// element name "TextSizeAbove" (lower bound first, upper bound second); an XML
// reader finds only the first element of a name, so the upper bound read back
// as the lower one. The upper bound is now "TextSizeBelow"; this upgrade
// renames the second "TextSizeAbove" of an element to it, wherever it occurs
// (sections, policies, full-form BLOBs saved as XML).
#pragma once

#include <cstdint>
#include <vector>

namespace VELTA::Settings {

// Rewrites the UTF-8 document in place when it holds an old element pair and
// returns true; leaves it untouched and returns false otherwise, also for a
// document that does not parse (the reader then reports it).
bool UpgradeLegacySettingsXml(std::vector<std::uint8_t>& document);

}  // namespace VELTA::Settings
