// images.db: one row per image identity hash in an ESENT database, so that
// what the agent learnt about an executable survives restarts. Copies of the
// cache share one implementation; every operation may run on any thread, each
// on a cursor of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "tool/esent/schema.h"
#include "tool/system_audit/image_info.h"

namespace system_audit::caches {

namespace db {
// The row record, one field per column in column order; its table is named
// after the type ("system_audit::caches::db::image_info").
struct image_info {
  std::vector<std::uint8_t> image_hash, image_hash_md5, image_hash_sha256, image_hash_vhs;
  std::string file_name;
  std::uint64_t file_size = 0;
  std::uint32_t pe_type = 0;
  std::uint64_t file_version = 0, product_version = 0;
  std::string product_name, vendor_name, description, origin_file_name, signature,
      certificate_chains, product_version_string, file_version_string;
  std::uint32_t sigflags = 0;
  std::int64_t signature_time = 0;
  std::int32_t file_attributes = 0, zone_id = 0;
  std::int64_t creation_time = 0, last_write_time = 0, modification_time = 0, first_exec_time = 0;
  std::uint32_t execution_count = 0;
  std::string modifier_file_name;
  std::vector<std::uint8_t> modifier_image_hash;
  bool sent = false;
  std::int64_t sent_time = 0;  // seconds since 1970

  static const JetBlue::ColumnDef kColumns[30];
  static const JetBlue::IndexDef kIndexes[1];
  auto Fields() {
    return std::tie(image_hash, image_hash_md5, image_hash_sha256, image_hash_vhs, file_name,
                    file_size, pe_type, file_version, product_version, product_name, vendor_name,
                    description, origin_file_name, signature, certificate_chains,
                    product_version_string, file_version_string, sigflags, signature_time,
                    file_attributes, zone_id, creation_time, last_write_time, modification_time,
                    first_exec_time, execution_count, modifier_file_name, modifier_image_hash, sent,
                    sent_time);
  }
};
}  // namespace db

namespace detail {
class cache_impl;
}

struct stat_info {
  std::uint64_t records = 0, page_size = 0, file_size = 0, space_available = 0, space_owned = 0,
                cache_size = 0;
};

class image_info_cache {
 public:
  // Opens or creates folder + "images.db" (the folder gets a backslash when it
  // ends in neither separator). A folder the ANSI code page cannot hold, and
  // every open failure but a mismatch of the logs, throw.
  explicit image_info_cache(const std::wstring& folder);

  bool get_image_info(const std::vector<std::uint8_t>& image_hash,
                      system_audit::image_info& record);
  // Throws system_audit::not_found_error "image not found" without a row.
  system_audit::image_info find(const std::vector<std::uint8_t>& image_hash);
  // Stores the record, keeping a stored row's sent flag and time. A change
  // dropped after three write conflicts is logged and returns false; other
  // failures throw.
  bool update(const system_audit::image_info& record);
  bool is_marked(const std::vector<std::uint8_t>& image_hash);
  bool mark(const std::vector<std::uint8_t>& image_hash);
  // Clears sent and sent_time on every row marked at least `ttl_seconds`
  // ago (every marked row for 0) until `stop` becomes true, committing after
  // every 128 rows. A failure is logged ("unmark all failed: ") and goes no
  // further: the marks not yet cleared stay.
  void unmark_all(const std::atomic<bool>& stop, std::uint32_t ttl_seconds = 0);

  stat_info query_stat_info();
  std::uint32_t modifications() const;
  // Commits unmark_all made before its last, for tests and statistics.
  std::uint32_t unmark_commits() const;

 private:
  std::shared_ptr<detail::cache_impl> impl_;
};

}  // namespace system_audit::caches
