#include "settings/serialization/legacy_xml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string_view>

namespace VELTA::Settings {

namespace {

constexpr const char* kOldName = "TextSizeAbove";
constexpr const char* kNewName = "TextSizeBelow";

bool IsElementNamed(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE &&
         std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// Iterative walk: documents come from files and BLOBs and may nest deeply.
bool RenameSecondBounds(xmlNode* root) {
  bool changed = false;
  std::vector<xmlNode*> pending{root};
  while (!pending.empty()) {
    xmlNode* element = pending.back();
    pending.pop_back();
    xmlNode* first_old = nullptr;
    xmlNode* second_old = nullptr;
    bool has_new = false;
    for (xmlNode* child = element->children; child; child = child->next) {
      if (child->type != XML_ELEMENT_NODE) continue;
      pending.push_back(child);
      if (IsElementNamed(child, kNewName)) has_new = true;
      if (IsElementNamed(child, kOldName)) {
        if (!first_old)
          first_old = child;
        else if (!second_old)
          second_old = child;
      }
    }
    if (second_old && !has_new) {
      xmlNodeSetName(second_old, reinterpret_cast<const xmlChar*>(kNewName));
      changed = true;
    }
  }
  return changed;
}

struct DocDeleter {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

}  // namespace

bool UpgradeLegacySettingsXml(std::vector<std::uint8_t>& document) {
  if (document.empty() || document.size() > INT_MAX) return false;
  // Cheap test first: most documents never held the old pair.
  const std::string_view text(reinterpret_cast<const char*>(document.data()), document.size());
  const auto first = text.find(kOldName);
  if (first == std::string_view::npos ||
      text.find(kOldName, first + std::strlen(kOldName)) == std::string_view::npos)
    return false;
  std::unique_ptr<xmlDoc, DocDeleter> doc(xmlReadMemory(
      reinterpret_cast<const char*>(document.data()), static_cast<int>(document.size()), nullptr,
      nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc) return false;
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root || !RenameSecondBounds(root)) return false;
  xmlChar* out = nullptr;
  int size = 0;
  xmlDocDumpMemoryEnc(doc.get(), &out, &size, "UTF-8");
  if (!out) return false;
  document.assign(out, out + size);
  xmlFree(out);
  return true;
}

}  // namespace VELTA::Settings
