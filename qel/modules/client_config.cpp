#include "qel/modules/client_config.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <charconv>
#include <cstring>
#include <memory>

namespace qel::config {

namespace {

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

bool Named(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE &&
         std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

bool Attribute(const xmlNode* node, const char* name, std::string* out) {
  xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  if (value == nullptr) return false;
  *out = reinterpret_cast<const char*>(value);
  xmlFree(value);
  return true;
}

template <class T>
bool Number(const xmlNode* node, const char* name, T* out) {
  std::string text;
  if (!Attribute(node, name, &text)) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The document, refused with a document type declaration: no network, no
// entity substitution, no external subsets.
std::unique_ptr<xmlDoc, DocFree> Read(std::span<const std::uint8_t> xml, const char* root_name) {
  if (xml.size() > (1u << 20)) return nullptr;
  std::unique_ptr<xmlDoc, DocFree> doc(xmlReadMemory(
      reinterpret_cast<const char*>(xml.data()), static_cast<int>(xml.size()), "config.xml",
      nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc || doc->intSubset != nullptr || doc->extSubset != nullptr) return nullptr;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr || !Named(root, root_name)) return nullptr;
  return doc;
}

}  // namespace

bool ParseHostPort(std::string_view text, Endpoint* out) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view digits = text.substr(colon + 1);
  unsigned value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
      value == 0 || value > 65535) {
    return false;
  }
  out->host = std::string(text.substr(0, colon));
  out->port = static_cast<std::uint16_t>(value);
  return true;
}

bool ParseHelperConfig(std::span<const std::uint8_t> xml, std::vector<std::string>* enabled) {
  const auto doc = Read(xml, "helper");
  if (!doc) return false;
  std::vector<std::string> names;
  for (const xmlNode* node = xmlDocGetRootElement(doc.get())->children; node != nullptr;
       node = node->next) {
    if (!Named(node, "statistic")) continue;
    std::string name;
    int on = 0;
    if (!Attribute(node, "name", &name) || !Number(node, "enabled", &on) || (on != 0 && on != 1)) {
      return false;
    }
    if (on == 1) names.push_back(std::move(name));
  }
  *enabled = std::move(names);
  return true;
}

bool ParseClientConfig(std::span<const std::uint8_t> xml, ClientConfig* out) {
  const auto doc = Read(xml, "client");
  if (!doc) return false;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  ClientConfig config;
  for (const xmlNode* node = root->children; node != nullptr; node = node->next) {
    if (Named(node, "discovery")) {
      if (!Attribute(node, "address", &config.discovery)) return false;
    } else if (Named(node, "endpoint")) {
      Endpoint endpoint;
      if (!Attribute(node, "host", &endpoint.host) || endpoint.host.empty() ||
          !Number(node, "port", &endpoint.port) || endpoint.port == 0) {
        return false;
      }
      config.endpoints.push_back(std::move(endpoint));
    } else if (Named(node, "ping")) {
      if (!Number(node, "interval", &config.ping_interval_ms)) return false;
    } else if (Named(node, "test")) {
      if (!Number(node, "request_timeout", &config.request_timeout_ms)) return false;
    }
  }
  *out = std::move(config);
  return true;
}

}  // namespace qel::config
