// The threats handler's correlation store: what the product's behaviour
// events left for a later detect result of the same threat, keyed by the
// threat id's text. The download context of an e-mail download (event 109)
// and the images of the threat's processes (event 100). Only the handler's
// worker touches them, so they take no lock. Threats that never get a detect
// result would grow the tables without end: each keeps at most kMaxKeys keys
// and drops its oldest key for a new one.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace VELTA::BL {

struct ThreatDownloadContext {
  std::uint64_t downloaderUniqueProcessId = 0;
  std::uint64_t investigatedUniqueProcessId = 0;
  std::wstring source;              // the e-mail sender
  std::wstring recipient;           // the e-mail recipients
  std::uint64_t operationTime = 0;  // FILETIME
};

struct ThreatProcessImage {
  std::uint64_t uniqueProcessId = 0;
  std::string md5;
  std::string sha256;
};

// A table that remembers its keys' order of arrival.
template <class Value>
class BoundedThreatTable {
 public:
  explicit BoundedThreatTable(std::size_t max_keys) : max_keys_(max_keys) {}

  // The key's value, created empty when new; `evicted` gets the key dropped
  // to make room, if any.
  Value& Entry(const std::string& key, std::optional<std::string>* evicted) {
    auto it = map_.find(key);
    if (it != map_.end()) return it->second.value;
    if (map_.size() >= max_keys_ && !order_.empty()) {
      if (evicted) *evicted = order_.front();
      map_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(key);
    auto& slot = map_[key];
    slot.order = std::prev(order_.end());
    return slot.value;
  }
  // Throws std::out_of_range when the key is absent.
  Value& at(const std::string& key) { return map_.at(key).value; }
  // The key's value, or null when the key is absent.
  Value* find(const std::string& key) {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second.value;
  }
  bool contains(const std::string& key) const { return map_.count(key) != 0; }
  void erase(const std::string& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return;
    order_.erase(it->second.order);
    map_.erase(it);
  }
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  void clear() {
    map_.clear();
    order_.clear();
  }

 private:
  struct Slot {
    Value value{};
    std::list<std::string>::iterator order;
  };
  std::size_t max_keys_;
  std::unordered_map<std::string, Slot> map_;
  std::list<std::string> order_;
};

struct ThreatsHandlerMaps {
  static constexpr std::size_t kMaxKeys = 10000;

  explicit ThreatsHandlerMaps(std::size_t max_keys = kMaxKeys)
      : downloads(max_keys), images(max_keys) {}

  BoundedThreatTable<ThreatDownloadContext> downloads;
  BoundedThreatTable<std::vector<ThreatProcessImage>> images;
};

// The process-wide instance.
ThreatsHandlerMaps& GetThreatsHandlerMaps();

}  // namespace VELTA::BL
