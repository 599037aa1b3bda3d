// The builders of the scan tasks, whose rule files are fetched and packed.
#include "dorran/taskcreate_family.h"
#include "dorran/tasksettings.h"

namespace taskcreate {

namespace {

using namespace family;

struct ScanIocRow {
  using Record = IocScannerSettings;
  static constexpr const char* kWord = "scan-ioc";
  static constexpr bool kSchedule = true;
  static constexpr bool kRunAs = true;
  static Record Parse(const value& s, const FileFetcher* fetch) {
    return tasksettings::ParseIocFiles(*fetch, s, tasksettings::IocFileList::kFileIds);
  }
  static void Fields(std::string& line, const Record&, const value& s, bool) {
    line += ", id(s) = " + Listed(s, "fileIds", JoinJsonStrings);
  }
};

struct ScanIocV2Row {
  using Record = IocScannerSettings;
  static constexpr const char* kWord = "scan-ioc-v2";
  static constexpr bool kSchedule = true;
  static constexpr bool kRunAs = true;
  static Record Parse(const value& s, const FileFetcher* fetch) {
    return tasksettings::ParseIocFiles(*fetch, s, tasksettings::IocFileList::kIocFiles);
  }
  static void Fields(std::string& line, const Record&, const value& s, bool) {
    line += ", id(s) = " + Listed(s, "iocFiles", JoinIocFiles);
  }
};

struct ScanYaraRow {
  using Record = YaraScannerSettings;
  static constexpr const char* kWord = "scan-yara";
  static constexpr bool kSchedule = true;
  static constexpr bool kRunAs = true;
  static Record Parse(const value& s, const FileFetcher* fetch) {
    return tasksettings::ParseYaraSettings(*fetch, s);
  }
  static void Fields(std::string& line, const Record& r, const value& s, bool create) {
    line += ", recursive = " + Bool(r.Recursive) + ", rules max = " + std::to_string(r.MaxRules) +
            ", timeout = " + std::to_string(r.Timeout) + " seconds" +
            ", fast scan = " + Bool(r.FastScan) + ", tag hints = " + TextOrNone(r.TagHints) +
            ", id hints = " + TextOrNone(r.IdHints) + ", scan files = " + Bool(r.ScanFiles) +
            (create ? ", path(s) = " : ", folders = ") + JoinStrings(r.Folders) +
            ", excludes = " + JoinStrings(r.Excludes) +
            ", scan processes = " + Bool(r.ScanProcesses) +
            ", scan memory = " + Bool(r.ScanMemory) +
            ", id(s) = " + Listed(s, "iocFiles", JoinIocFiles);
  }
};

}  // namespace

#define VELTA_SCAN_TASK_BUILDERS(NAME, ROW)                                \
  CreateTask Build##NAME##Task(std::wstring ptid, const value& settings,   \
                               const FileFetcher& fetch) {                 \
    return Create<ROW>(std::move(ptid), settings, &fetch);                 \
  }                                                                        \
  UpdateTask Build##NAME##Update(std::wstring ptid, const value& settings, \
                                 const FileFetcher& fetch) {               \
    return Update<ROW>(std::move(ptid), settings, &fetch);                 \
  }

VELTA_SCAN_TASK_BUILDERS(ScanIoc, ScanIocRow)
VELTA_SCAN_TASK_BUILDERS(ScanIocV2, ScanIocV2Row)
VELTA_SCAN_TASK_BUILDERS(ScanYara, ScanYaraRow)

#undef VELTA_SCAN_TASK_BUILDERS

}  // namespace taskcreate
