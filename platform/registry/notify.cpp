#include "platform/registry/notify.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "platform/registry/store.h"

namespace platform::registry::detail {

namespace {

struct Watch {
  std::filesystem::path db;
  std::string path;
  bool subtree;
  DWORD filter;
  std::shared_ptr<threading::Event> event;
  std::int64_t after;
};

bool Below(const std::string& path, const std::string& ancestor) {
  return path.size() > ancestor.size() && path.compare(0, ancestor.size(), ancestor) == 0 &&
         path[ancestor.size()] == '\\';
}

bool Matches(const Watch& w, const ChangeRow& c) {
  if (c.seq <= w.after) return false;
  if (c.kind & kChangeKeyDeleted)
    return c.path == w.path || Below(w.path, c.path) || (w.subtree && Below(c.path, w.path));
  if (!(c.kind & w.filter)) return false;
  return c.path == w.path || (w.subtree && Below(c.path, w.path));
}

class Watcher {
 public:
  ~Watcher() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void Add(Watch watch) {
    std::lock_guard lock(mutex_);
    watches_.push_back(std::move(watch));
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    cv_.notify_all();
  }

  void Wake() {
    std::lock_guard lock(mutex_);
    cv_.notify_all();
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (!watches_.empty()) {
        lock.unlock();
        Poll();
        lock.lock();
      }
      // Other processes' changes are seen at the next poll; with no watch left
      // the thread sleeps until one is added.
      if (watches_.empty()) {
        cv_.wait(lock);
      } else {
        cv_.wait_for(lock, std::chrono::milliseconds(20));
      }
    }
  }

  void Poll() {
    auto store = CurrentStore();
    if (!store) return;
    std::int64_t from = INT64_MAX;
    {
      std::lock_guard lock(mutex_);
      for (const auto& w : watches_) {
        if (w.db == store->file()) from = std::min(from, w.after);
      }
    }
    if (from == INT64_MAX) return;
    std::vector<ChangeRow> changes;
    {
      std::lock_guard lock(store->mutex());
      changes = store->ChangesAfter(from);
    }
    if (changes.empty()) return;
    std::vector<std::shared_ptr<threading::Event>> fire;
    {
      std::lock_guard lock(mutex_);
      for (auto it = watches_.begin(); it != watches_.end();) {
        const bool hit = it->db == store->file() &&
                         std::any_of(changes.begin(), changes.end(),
                                     [&](const ChangeRow& c) { return Matches(*it, c); });
        if (hit) {
          fire.push_back(it->event);
          it = watches_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& e : fire) e->Set();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::list<Watch> watches_;
  std::thread thread_;
  bool stopping_ = false;
};

Watcher& GetWatcher() {
  static Watcher watcher;
  return watcher;
}

}  // namespace

void AddWatch(const std::filesystem::path& db, std::string folded_path, bool subtree, DWORD filter,
              std::shared_ptr<threading::Event> event, std::int64_t after_seq) {
  GetWatcher().Add(Watch{db, std::move(folded_path), subtree, filter, std::move(event), after_seq});
}

void WakeWatcher() {
  GetWatcher().Wake();
}

}  // namespace platform::registry::detail
