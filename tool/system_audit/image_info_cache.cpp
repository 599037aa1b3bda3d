#include "tool/system_audit/image_info_cache.h"

#include <fnmatch.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <system_error>

#include "platform/base/environment.h"
#include "platform/base/os_identity.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/esent/jet.h"
#include "platform/fs/path.h"
#include "tool/esent/jetblue.h"
#include "tool/system/codepage.h"
#include "tool/system_audit/logger.h"
#include "tool/system_audit/not_found_error.h"

namespace system_audit::caches {

namespace {

constexpr const char* kTable = "system_audit::caches::db::image_info";
constexpr const char* kIndex = "image_hash_idx";
constexpr std::size_t kUnmarkBatch = 128;

struct ColumnSpec {
  const char* name;
  JET_COLTYP type;
  bool tagged;
};

// Column order of the table; the row record follows it field by field.
constexpr ColumnSpec kColumns[] = {
    {"image_hash", JET_coltypLongBinary, true},
    {"image_hash_md5", JET_coltypLongBinary, true},
    {"image_hash_sha256", JET_coltypLongBinary, true},
    {"image_hash_vhs", JET_coltypLongBinary, true},
    {"file_name", JET_coltypLongText, true},
    {"file_size", JET_coltypCurrency, false},
    {"pe_type", JET_coltypLong, false},
    {"file_version", JET_coltypCurrency, false},
    {"product_version", JET_coltypCurrency, false},
    {"product_name", JET_coltypLongText, true},
    {"vendor_name", JET_coltypLongText, true},
    {"description", JET_coltypLongText, true},
    {"origin_file_name", JET_coltypLongText, true},
    {"signature", JET_coltypLongText, true},
    {"certificate_chains", JET_coltypLongText, true},
    {"product_version_string", JET_coltypLongText, true},
    {"file_version_string", JET_coltypLongText, true},
    {"sigflags", JET_coltypLong, false},
    {"signature_time", JET_coltypCurrency, false},
    {"file_attributes", JET_coltypLong, false},
    {"zone_id", JET_coltypLong, false},
    {"creation_time", JET_coltypCurrency, false},
    {"last_write_time", JET_coltypCurrency, false},
    {"modification_time", JET_coltypCurrency, false},
    {"first_exec_time", JET_coltypCurrency, false},
    {"execution_count", JET_coltypLong, false},
    {"modifier_file_name", JET_coltypLongText, true},
    {"modifier_image_hash", JET_coltypLongBinary, true},
    {"sent", JET_coltypUnsignedByte, false},
    {"sent_time", JET_coltypCurrency, false},
};
constexpr std::size_t kColumnCount = std::size(kColumns);

std::vector<const char*> ColumnNames() {
  std::vector<const char*> names;
  for (const auto& c : kColumns) names.push_back(c.name);
  return names;
}

// Writing and reading the columns of the current row.
class RowIo {
 public:
  explicit RowIo(JetBlue::Cursor& c) : c_(c) {}

  void Bytes(std::size_t i, const void* data, std::size_t size) {
    JetBlue::Check(JetSetColumn(c_.session(), c_.table(), c_.column(i), size ? data : nullptr,
                                static_cast<std::uint32_t>(size), 0, nullptr),
                   "JetSetColumn");
  }
  template <class T>
  void Number(std::size_t i, T value) {
    Bytes(i, &value, sizeof(value));
  }
  void Text(std::size_t i, const std::string& s) { Bytes(i, s.data(), s.size()); }
  void Vector(std::size_t i, const std::vector<std::uint8_t>& v) { Bytes(i, v.data(), v.size()); }

  std::vector<std::uint8_t> Get(std::size_t i) {
    std::uint32_t size = 0;
    JET_ERR err =
        JetRetrieveColumn(c_.session(), c_.table(), c_.column(i), nullptr, 0, &size, 0, nullptr);
    if (err == JET_wrnColumnNull) return {};
    if (err != JET_wrnBufferTruncated) JetBlue::Check(err, "JetRetrieveColumn");
    std::vector<std::uint8_t> out(size);
    if (size == 0) return out;
    err = JetRetrieveColumn(c_.session(), c_.table(), c_.column(i), out.data(), size, &size, 0,
                            nullptr);
    JetBlue::Check(err, "JetRetrieveColumn");
    out.resize(std::min<std::size_t>(size, out.size()));
    return out;
  }
  template <class T>
  T GetNumber(std::size_t i) {
    const auto bytes = Get(i);
    T value{};
    if (bytes.size() == sizeof(T)) std::memcpy(&value, bytes.data(), sizeof(T));
    return value;
  }
  std::string GetText(std::size_t i) {
    const auto bytes = Get(i);
    return std::string(bytes.begin(), bytes.end());
  }

 private:
  JetBlue::Cursor& c_;
};

// Sets every column of the prepared row.
void WriteRow(JetBlue::Cursor& cursor, const db::image_info& r) {
  RowIo io(cursor);
  std::size_t i = 0;
  io.Vector(i++, r.image_hash);
  io.Vector(i++, r.image_hash_md5);
  io.Vector(i++, r.image_hash_sha256);
  io.Vector(i++, r.image_hash_vhs);
  io.Text(i++, r.file_name);
  io.Number(i++, r.file_size);
  io.Number(i++, r.pe_type);
  io.Number(i++, r.file_version);
  io.Number(i++, r.product_version);
  for (const std::string* text :
       {&r.product_name, &r.vendor_name, &r.description, &r.origin_file_name, &r.signature,
        &r.certificate_chains, &r.product_version_string, &r.file_version_string})
    io.Text(i++, *text);
  io.Number(i++, r.sigflags);
  io.Number(i++, r.signature_time);
  io.Number(i++, r.file_attributes);
  io.Number(i++, r.zone_id);
  io.Number(i++, r.creation_time);
  io.Number(i++, r.last_write_time);
  io.Number(i++, r.modification_time);
  io.Number(i++, r.first_exec_time);
  io.Number(i++, r.execution_count);
  io.Text(i++, r.modifier_file_name);
  io.Vector(i++, r.modifier_image_hash);
  io.Number(i++, static_cast<std::uint8_t>(r.sent ? 1 : 0));
  io.Number(i++, r.sent_time);
}

db::image_info ReadRow(JetBlue::Cursor& cursor) {
  RowIo io(cursor);
  db::image_info r;
  std::size_t i = 0;
  r.image_hash = io.Get(i++);
  r.image_hash_md5 = io.Get(i++);
  r.image_hash_sha256 = io.Get(i++);
  r.image_hash_vhs = io.Get(i++);
  r.file_name = io.GetText(i++);
  r.file_size = io.GetNumber<std::uint64_t>(i++);
  r.pe_type = io.GetNumber<std::uint32_t>(i++);
  r.file_version = io.GetNumber<std::uint64_t>(i++);
  r.product_version = io.GetNumber<std::uint64_t>(i++);
  for (std::string* text :
       {&r.product_name, &r.vendor_name, &r.description, &r.origin_file_name, &r.signature,
        &r.certificate_chains, &r.product_version_string, &r.file_version_string})
    *text = io.GetText(i++);
  r.sigflags = io.GetNumber<std::uint32_t>(i++);
  r.signature_time = io.GetNumber<std::int64_t>(i++);
  r.file_attributes = io.GetNumber<std::int32_t>(i++);
  r.zone_id = io.GetNumber<std::int32_t>(i++);
  r.creation_time = io.GetNumber<std::int64_t>(i++);
  r.last_write_time = io.GetNumber<std::int64_t>(i++);
  r.modification_time = io.GetNumber<std::int64_t>(i++);
  r.first_exec_time = io.GetNumber<std::int64_t>(i++);
  r.execution_count = io.GetNumber<std::uint32_t>(i++);
  r.modifier_file_name = io.GetText(i++);
  r.modifier_image_hash = io.Get(i++);
  r.sent = io.GetNumber<std::uint8_t>(i++) == 1;
  r.sent_time = io.GetNumber<std::int64_t>(i++);
  return r;
}

// Replaces every row with the cursor's index range (the rows of one hash);
// the number replaced.
std::size_t ReplaceAll(JetBlue::Cursor& cursor, const db::image_info& row) {
  std::size_t replaced = 0;
  do {
    JetBlue::Check(JetPrepareUpdate(cursor.session(), cursor.table(), JET_prepReplace),
                   "JetPrepareUpdate");
    WriteRow(cursor, row);
    const JET_ERR updated = JetUpdate(cursor.session(), cursor.table(), nullptr, 0, nullptr);
    if (updated == JET_errWriteConflict) throw JetBlue::Error(updated, "JetUpdate failed");
    if (updated < 0) throw std::runtime_error("JetUpdate failed");
    ++replaced;
  } while (JetMove(cursor.session(), cursor.table(), JET_MoveNext, 0) >= 0);
  return replaced;
}

std::string U8(const std::wstring& text) {
  return platform::WideToUtf8(text);
}
std::wstring W(const std::string& text) {
  return platform::Utf8ToWide(text);
}

db::image_info RowOf(const system_audit::image_info& r) {
  db::image_info row;
  row.image_hash = r.image_hash();
  row.image_hash_md5 = r.image_hash_md5();
  row.image_hash_sha256 = r.image_hash_sha256();
  row.image_hash_vhs = r.image_hash_vhs();
  row.file_name = U8(r.file_path());
  row.file_size = r.file_size();
  row.pe_type = r.pe_type();
  row.file_version = r.file_version();
  row.product_version = r.product_version();
  row.product_name = U8(r.product_name());
  row.vendor_name = U8(r.vendor_name());
  row.description = U8(r.file_description());
  row.origin_file_name = U8(r.original_file_name());
  row.signature = U8(r.signer_organization());
  row.certificate_chains = U8(r.certificate_chains());
  row.product_version_string = U8(r.product_version_string());
  row.file_version_string = U8(r.file_version_string());
  row.sigflags = r.sigflags();
  row.signature_time = static_cast<std::int64_t>(r.signature_time());
  row.file_attributes = static_cast<std::int32_t>(r.file_attributes());
  row.zone_id = r.zone_id();
  row.creation_time = static_cast<std::int64_t>(r.creation_time());
  row.last_write_time = static_cast<std::int64_t>(r.last_write_time());
  row.modification_time = static_cast<std::int64_t>(r.last_modify_time());
  row.first_exec_time = static_cast<std::int64_t>(r.first_exec_time());
  row.execution_count = r.execution_count();
  row.modifier_file_name = U8(r.modifier_file_name());
  row.modifier_image_hash = r.modifier_image_hash();
  row.sent = r.sent();
  return row;
}

void FillRecord(const db::image_info& row, system_audit::image_info& out) {
  system_audit::image_info r(W(row.file_name), row.image_hash, row.file_size);
  r.set_image_hash_md5(row.image_hash_md5);
  r.set_image_hash_sha256(row.image_hash_sha256);
  r.set_image_hash_vhs(row.image_hash_vhs);
  r.set_pe_type(row.pe_type);
  r.set_file_version(row.file_version);
  r.set_product_version(row.product_version);
  r.set_product_name(W(row.product_name));
  r.set_vendor_name(W(row.vendor_name));
  r.set_file_description(W(row.description));
  r.set_original_file_name(W(row.origin_file_name));
  r.set_signer_organization(W(row.signature));
  r.set_certificate_chains(W(row.certificate_chains));
  r.set_product_version_string(W(row.product_version_string));
  r.set_file_version_string(W(row.file_version_string));
  r.set_sigflags(row.sigflags);
  r.set_signature_time(static_cast<std::uint64_t>(row.signature_time));
  r.set_file_attributes(static_cast<std::uint32_t>(row.file_attributes));
  r.set_zone_id(row.zone_id);
  r.set_creation_time(static_cast<std::uint64_t>(row.creation_time));
  r.set_last_write_time(static_cast<std::uint64_t>(row.last_write_time));
  r.set_last_modify_time(static_cast<std::uint64_t>(row.modification_time));
  r.set_first_exec_time(static_cast<std::uint64_t>(row.first_exec_time));
  r.set_execution_count(row.execution_count);
  r.set_modifier_file_name(W(row.modifier_file_name));
  r.set_modifier_image_hash(row.modifier_image_hash);
  r.set_sent(row.sent);
  out = std::move(r);
}

}  // namespace

namespace detail {

class cache_impl {
 public:
  explicit cache_impl(const std::wstring& folder_text) {
    std::wstring folder = platform::ExpandEnvironmentStrings(folder_text);
    if (folder.empty() || (folder.back() != L'\\' && folder.back() != L'/')) folder += L'\\';
    // The engine takes ANSI paths: a folder the code page cannot hold would
    // name another folder, so it is refused here.
    folder_ = conv_to_char(folder);
    if (conv_to_wchar(folder_) != folder)
      throw std::runtime_error("the cache folder cannot be written in the ANSI code page");
    path_ = folder_ + "images.db";
    try {
      Open();
    } catch (const std::exception& e) {
      logger().stream(200) << "ESE: is not ready, reason = " << e.what();
      throw;
    }
    cursors_ = std::make_shared<JetBlue::CursorCache>([this] {
      return std::make_unique<JetBlue::Cursor>(instance_, path_, kTable, ColumnNames());
    });
    try {
      JetBlue::CursorLease cursor(*cursors_);
      records_ = static_cast<std::uint32_t>(cursor->EstimateRecords());
    } catch (const std::exception&) {
      // An estimate that fails leaves the count at 0.
    }
    LogStatistics();
  }

  ~cache_impl() {
    cursors_.reset();
    instance_.reset();
  }

  // The first row with the hash, read in a read-only transaction.
  std::optional<db::image_info> Read(const std::vector<std::uint8_t>& hash) {
    std::optional<db::image_info> row;
    JetBlue::CursorLease cursor(*cursors_);
    cursor->RunTransaction(
        [&] {
          row.reset();
          if (cursor->SeekEqual(kIndex, hash)) row = ReadRow(*cursor);
        },
        true, JetBlue::kConflictText);
    return row;
  }

  bool Get(const std::vector<std::uint8_t>& hash, system_audit::image_info& record) {
    std::optional<db::image_info> row;
    try {
      row = Read(hash);
    } catch (const std::exception& e) {
      logger().stream(200) << "find failed: " << e.what();
      throw;
    }
    if (!row) return false;
    FillRecord(*row, record);
    return true;
  }

  bool Modify(const db::image_info& input) {
    logger().stream(400) << "try modify image in cache: name='" << input.file_name << "'";
    db::image_info row = input;
    bool added = false;
    try {
      {
        JetBlue::CursorLease cursor(*cursors_);
        cursor->RunTransaction(
            [&] {
              added = false;
              if (cursor->SeekEqual(kIndex, row.image_hash)) {
                const db::image_info stored = ReadRow(*cursor);
                row.sent = stored.sent;
                row.sent_time = stored.sent_time;
                if (ReplaceAll(*cursor, row) == 0)
                  throw std::runtime_error("image info was not updated");
              } else {
                JetBlue::Check(JetPrepareUpdate(cursor->session(), cursor->table(), JET_prepInsert),
                               "JetPrepareUpdate");
                WriteRow(*cursor, row);
                JetBlue::Check(JetUpdate(cursor->session(), cursor->table(), nullptr, 0, nullptr),
                               "JetUpdate");
                added = true;
              }
            },
            false, JetBlue::kConflictText);
      }
      if (added) ++records_;
      const std::uint32_t done = ++modifications_;
      logger().stream(400) << "image " << (added ? "added" : "updated") << " in cache: name='"
                           << row.file_name << "', id=" << lower_hex(row.image_hash)
                           << ", md5=" << lower_hex(row.image_hash_md5)
                           << ", mmd5=" << lower_hex(row.modifier_image_hash)
                           << ", mname=" << row.modifier_file_name
                           << ", sent=" << (row.sent ? 1 : 0);
      if (done % 1000 == 0) LogStatistics();
      return true;
    } catch (const JetBlue::Error& e) {
      logger().stream(200) << "update failed: " << e.what();
      if (e.code() != JET_errWriteConflict) throw;
      // Handlers must not stall on a busy cache: the change is dropped.
      logger().stream(200) << "update failed (write conflict) in cache: name='" << input.file_name
                           << "'";
      return false;
    } catch (const std::exception& e) {
      logger().stream(200) << "update failed: " << e.what();
      throw;
    }
  }

  bool IsMarked(const std::vector<std::uint8_t>& hash) {
    db::image_info row;
    row.image_hash = hash;
    bool found = false;
    try {
      if (auto stored = Read(hash)) {
        row = std::move(*stored);
        found = true;
      }
    } catch (const std::exception& e) {
      logger().stream(200) << "is marked failed: " << e.what();
    }
    if (!found)
      logger().stream(300) << "image not exists in cache: name='" << row.file_name
                           << "', id=" << lower_hex(hash)
                           << ", md5=" << lower_hex(row.image_hash_md5)
                           << ", sent=" << (row.sent ? 1 : 0);
    return row.sent;
  }

  bool Mark(const std::vector<std::uint8_t>& hash) {
    db::image_info row;
    row.image_hash = hash;
    bool found = false;
    try {
      JetBlue::CursorLease cursor(*cursors_);
      cursor->RunTransaction(
          [&] {
            found = cursor->SeekEqual(kIndex, hash);
            if (!found) return;
            row = ReadRow(*cursor);
            row.sent_time = static_cast<std::int64_t>(
                (platform::GetSystemTimeAsFileTime() - platform::kFileTimeUnixEpoch) /
                platform::kFileTimeTicksPerSecond);
            row.sent = true;
            if (ReplaceAll(*cursor, row) == 0)
              throw std::runtime_error("image info was not marked");
          },
          false, JetBlue::kConflictText);
    } catch (const std::exception& e) {
      logger().stream(200) << "mark failed: " << e.what();
      throw;
    }
    logger().stream(found ? 400 : 300)
        << "image " << (found ? "marked" : "not marked") << " in cache: name='" << row.file_name
        << "', id=" << lower_hex(hash) << ", md5=" << lower_hex(row.image_hash_md5)
        << ", sent=" << (row.sent ? 1 : 0);
    return found;
  }

  void UnmarkAll(const std::atomic<bool>& stop) {
    try {
      JetBlue::CursorLease cursor(*cursors_);
      // One external transaction that the walk commits and begins again
      // every 128 rows, so other writers are not held off for the whole walk.
      cursor->RunTransaction(
          [&] {
            JetBlue::Check(JetSetCurrentIndexA(cursor->session(), cursor->table(), nullptr),
                           "JetSetCurrentIndex");
            JET_ERR err = JetMove(cursor->session(), cursor->table(), JET_MoveFirst, 0);
            std::size_t done = 0;
            while (err >= 0 && !stop.load()) {
              db::image_info row = ReadRow(*cursor);
              row.sent = false;
              row.sent_time = 0;
              JetBlue::Check(JetPrepareUpdate(cursor->session(), cursor->table(), JET_prepReplace),
                             "JetPrepareUpdate");
              WriteRow(*cursor, row);
              if (JetUpdate(cursor->session(), cursor->table(), nullptr, 0, nullptr) < 0) {
                if (JetPrepareUpdate(cursor->session(), cursor->table(), JET_prepCancel) < 0)
                  throw std::runtime_error("JetPrepareUpdate(JET_prepCancel) failed");
                throw std::runtime_error("JetUpdate failed");
              }
              if (done % kUnmarkBatch == kUnmarkBatch - 1) {
                JetBlue::Check(JetCommitTransaction(cursor->session(), JET_bitCommitLazyFlush),
                               "JetCommitTransaction");
                ++unmark_commits_;
                JetBlue::Check(JetBeginTransaction(cursor->session()), "JetBeginTransaction");
              }
              ++done;
              err = JetMove(cursor->session(), cursor->table(), JET_MoveNext, 0);
            }
          },
          false, JetBlue::kExternalConflictText);
    } catch (const std::exception& e) {
      logger().stream(200) << "unmark all failed: " << e.what();
      throw;
    }
  }

  stat_info QueryStatInfo() {
    stat_info info;
    info.records = records_.load();
    try {
      JetBlue::CursorLease cursor(*cursors_);
      auto query = [&](std::uint32_t level) {
        std::uint64_t value = 0;
        JetBlue::Check(JetGetDatabaseInfoA(cursor->session(), cursor->database(), &value,
                                           sizeof(value), level),
                       "JetGetDatabaseInfo");
        return value;
      };
      info.page_size = query(JET_DbInfoPageSize);
      info.file_size = query(JET_DbInfoFilesize);
      info.space_available = query(JET_DbInfoSpaceAvailable);
      info.space_owned = query(JET_DbInfoSpaceOwned);
      JET_API_PTR cache = 0;
      JetGetSystemParameterA(instance_->id(), JET_sesidNil, JET_paramCacheSize, &cache, nullptr, 0);
      info.cache_size = cache;
    } catch (const std::exception& e) {
      logger().stream(200) << "query_stat_info failed: " << e.what();
    }
    return info;
  }

  std::uint32_t modifications() const { return modifications_.load(); }
  std::uint32_t unmark_commits() const { return unmark_commits_.load(); }

 private:
  void CreateInstance(JET_INSTANCE* instance) {
    JetBlue::Check(JetCreateInstanceA(instance, "images"), "JetCreateInstance");
    auto text = [&](std::uint32_t id, const std::string& value) {
      JetBlue::Check(JetSetSystemParameterA(instance, JET_sesidNil, id, 0, value.c_str()),
                     "JetSetSystemParameter");
    };
    auto number = [&](std::uint32_t id, JET_API_PTR value) {
      JetBlue::Check(JetSetSystemParameterA(instance, JET_sesidNil, id, value, nullptr),
                     "JetSetSystemParameter");
    };
    text(JET_paramLogFilePath, folder_ + "log\\");
    text(JET_paramSystemPath, folder_ + "system\\");
    text(JET_paramTempPath, folder_ + "temp\\");
    text(JET_paramRecovery, "on");
    number(JET_paramCircularLog, 1);
    number(JET_paramCreatePathIfNotExist, 1);
    if (platform::GetOsIdentity().major_version >= 6) number(JET_paramCacheSizeMax, 512);
  }

  // Deletes the files of one mask below the folder.
  void Cleanup(const std::string& sub, const char* mask) {
    logger().stream(300) << "ESE: cleanup path=" << folder_ << sub << mask;
    const auto host = platform::fs::TryToHostPath(platform::Utf8ToWide(folder_ + sub));
    if (!host) return;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(*host, ec)) {
      if (!entry.is_regular_file(ec)) continue;
      if (::fnmatch(mask, entry.path().filename().c_str(), FNM_CASEFOLD) == 0)
        std::filesystem::remove(entry.path(), ec);
    }
  }

  void Open() {
    JET_INSTANCE instance = JET_instanceNil;
    bool recovered = false;
    for (;;) {
      logger().stream(500) << "ESE: initializing...";
      CreateInstance(&instance);
      const JET_ERR err = JetInit(&instance);
      if (err != JET_errAttachedDatabaseMismatch) {
        if (err < 0) JetTerm(instance);
        JetBlue::Check(err, "JetInit");
        break;
      }
      JetTerm(instance);
      // A second mismatch after the clean-up would repeat for ever: fail instead.
      if (recovered) JetBlue::Check(err, "JetInit");
      logger().stream(300) << "ESE: database mismatch, starting recovery... path=" << folder_;
      Cleanup("log\\", "edb*.*");
      Cleanup("system\\", "edb*.*");
      Cleanup("temp\\", "tmp*.*");
      Cleanup("", "images.*");
      logger().stream(400) << "ESE: database dropped, re-initializing...";
      recovered = true;
    }
    instance_ = std::make_shared<JetBlue::Instance>(instance);

    logger().stream(500) << "ESE: begining session...";
    JET_SESID session = JET_sesidNil;
    JetBlue::Check(JetBeginSessionA(instance, &session, nullptr, nullptr), "JetBeginSession");
    struct SessionEnd {
      JET_SESID s;
      ~SessionEnd() { JetEndSession(s, 0); }
    } end{session};
    JET_DBID database = JET_dbidNil;
    const JET_ERR created = JetCreateDatabaseA(session, path_.c_str(), nullptr, &database, 0);
    if (created == JET_errDatabaseDuplicate) {
      logger().stream(400) << "ESE: already exists, path = " << path_;
    } else {
      JetBlue::Check(created, "JetCreateDatabase");
      CreateSchema(session, database);
      JetCloseDatabase(session, database, 0);
      logger().stream(400) << "ESE: created, path = " << path_;
    }
    logger().stream(500) << "ESE: opening database...";
    JetBlue::Check(JetAttachDatabaseA(session, path_.c_str(), 0), "JetAttachDatabase");
    JetBlue::Check(JetOpenDatabaseA(session, path_.c_str(), nullptr, &database, 0),
                   "JetOpenDatabase");
    logger().stream(500) << "ESE: ready.";
  }

  static void CreateSchema(JET_SESID session, JET_DBID database) {
    JetBlue::Check(JetBeginTransaction(session), "JetBeginTransaction");
    try {
      JET_TABLEID table = JET_tableidNil;
      JetBlue::Check(JetCreateTableA(session, database, kTable, 1, 100, &table), "JetCreateTable");
      for (const auto& c : kColumns) {
        JET_COLUMNDEF definition{};
        definition.cbStruct = sizeof(definition);
        definition.coltyp = c.type;
        definition.grbit = c.tagged ? JET_bitColumnTagged : 0;
        JET_COLUMNID id = 0;
        JetBlue::Check(JetAddColumnA(session, table, c.name, &definition, nullptr, 0, &id),
                       "JetAddColumn");
      }
      static constexpr char kKey[] = "+image_hash\0";
      JetBlue::Check(JetCreateIndexA(session, table, kIndex, 0, kKey, sizeof(kKey), 100),
                     "JetCreateIndex");
      JetCloseTable(session, table);
      JetBlue::Check(JetCommitTransaction(session, 0), "JetCommitTransaction");
    } catch (...) {
      JetRollback(session, 0);
      throw;
    }
  }

  void LogStatistics() {
    if (!log_enabled(400)) return;
    const stat_info info = QueryStatInfo();
    JET_API_PTR depth = 0, file_cache = 0, view_cache = 0;
    JetGetSystemParameterA(instance_->id(), JET_sesidNil, JET_paramCheckpointDepthMax, &depth,
                           nullptr, 0);
    if (platform::GetOsIdentity().major_version >= 6) {
      JetGetSystemParameterA(instance_->id(), JET_sesidNil, JET_paramEnableFileCache, &file_cache,
                             nullptr, 0);
      JetGetSystemParameterA(instance_->id(), JET_sesidNil, JET_paramEnableViewCache, &view_cache,
                             nullptr, 0);
    }
    std::ostringstream out;
    out << "persistent image info cache statinfo:\r\n"
        << "records       : " << info.records << "\r\n"
        << "chkpointDepth : " << depth << "\r\n"
        << "fileCache     : " << file_cache << "\r\n"
        << "viewCache     : " << view_cache << "\r\n"
        << "pageSize      : " << info.page_size << "\r\n"
        << "fileSize      : " << info.file_size << "\r\n"
        << "spaceAvailable: " << info.space_available << "\r\n"
        << "spaceOwned    : " << info.space_owned << "\r\n"
        << "cacheSize     : " << info.cache_size << "\r\n"
        << "cursorUsage   : " << cursors_->usage() << "\r\n"
        << "cursorCacheSz : " << cursors_->idle() << "\r\n"
        << "cursorMaxCache: " << cursors_->capacity();
    logger().stream(400) << out.str();
  }

  std::string folder_;
  std::string path_;
  std::shared_ptr<JetBlue::Instance> instance_;
  std::shared_ptr<JetBlue::CursorCache> cursors_;
  std::atomic<std::uint32_t> records_{0};
  std::atomic<std::uint32_t> modifications_{0};
  std::atomic<std::uint32_t> unmark_commits_{0};
};

}  // namespace detail

image_info_cache::image_info_cache(const std::wstring& folder)
    : impl_(std::make_shared<detail::cache_impl>(folder)) {}

bool image_info_cache::get_image_info(const std::vector<std::uint8_t>& image_hash,
                                      system_audit::image_info& record) {
  return impl_->Get(image_hash, record);
}

system_audit::image_info image_info_cache::find(const std::vector<std::uint8_t>& image_hash) {
  system_audit::image_info record;
  if (!impl_->Get(image_hash, record)) throw not_found_error("image not found");
  return record;
}

bool image_info_cache::update(const system_audit::image_info& record) {
  return impl_->Modify(RowOf(record));
}

bool image_info_cache::is_marked(const std::vector<std::uint8_t>& image_hash) {
  return impl_->IsMarked(image_hash);
}

bool image_info_cache::mark(const std::vector<std::uint8_t>& image_hash) {
  return impl_->Mark(image_hash);
}

void image_info_cache::unmark_all(const std::atomic<bool>& stop) {
  impl_->UnmarkAll(stop);
}

stat_info image_info_cache::query_stat_info() {
  return impl_->QueryStatInfo();
}

std::uint32_t image_info_cache::modifications() const {
  return impl_->modifications();
}

std::uint32_t image_info_cache::unmark_commits() const {
  return impl_->unmark_commits();
}

}  // namespace system_audit::caches
