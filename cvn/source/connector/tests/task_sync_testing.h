// Test helpers of the task converters and the task settings synchroniser: a
// main service's task store held in memory behind the tasks manager, and the
// service's settings key pair.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connector/facade.h"
#include "cvn/source/connector/tests/product_keys_testing.h"
#include "platform/crypto/wincrypt.h"
#include "tool/crypt/encryption.h"

namespace VELTA::CVN::testing {

using Blob = Facade::Blob;

struct StoredTask {
  std::int32_t type = 0;
  std::int32_t category = 0;
  std::wstring name;
  std::wstring description;
  std::map<std::int32_t, Blob> settings;
  Blob schedule;
  Blob run_as;
};

class FakeTasks : public Facade::TasksManager {
 public:
  std::int16_t GetAllTasksInfo(std::int32_t, std::int32_t, Blob& infos) override {
    Check();
    infos = all_infos;
    return list_status;
  }
  std::int16_t GetAllTasksRuntimeInfo(Blob&) override { return 1; }
  std::int16_t RemovePersistentTask(const std::wstring& ptid) override {
    Check();
    removed.push_back(ptid);
    return tasks.erase(ptid) == 1 ? 0 : 5;
  }
  std::int16_t CreatePersistentTaskEx(const std::wstring& ptid, std::int32_t type,
                                      std::int32_t category, const std::wstring& name,
                                      const std::wstring&) override {
    Check();
    ++creations;
    if (create_status != 0) return create_status;
    tasks[ptid] = StoredTask{type, category, name, {}, {}, {}, {}};
    return 0;
  }
  std::int16_t GetPersistentTaskSettings(const std::wstring& ptid, std::int32_t type,
                                         Blob& settings) override {
    Check();
    const auto it = tasks.find(ptid);
    if (it == tasks.end()) return 5;
    settings = it->second.settings[type];
    return 0;
  }
  std::int16_t SetPersistentTaskSettings(const std::wstring& ptid, std::int32_t type,
                                         const Blob& settings) override {
    Check();
    const auto it = tasks.find(ptid);
    if (it == tasks.end()) return 5;
    if (settings_write_status != 0) return settings_write_status;
    it->second.settings[type] = settings;
    return 0;
  }
  std::int16_t GetPersistentTaskSchedule(const std::wstring& ptid, Blob& schedule) override {
    Check();
    const auto it = tasks.find(ptid);
    if (it == tasks.end() || read_status != 0) return read_status != 0 ? read_status : 5;
    schedule = it->second.schedule;
    return 0;
  }
  std::int16_t SetPersistentTaskSchedule(const std::wstring& ptid, const Blob& schedule) override {
    Check();
    ++schedule_writes;
    const auto it = tasks.find(ptid);
    if (it == tasks.end() || write_status != 0) return write_status != 0 ? write_status : 5;
    it->second.schedule = schedule;
    return 0;
  }
  std::int16_t GetPersistentTaskRunAsInfo(const std::wstring& ptid, Blob& run_as) override {
    Check();
    const auto it = tasks.find(ptid);
    if (it == tasks.end() || read_status != 0) return read_status != 0 ? read_status : 5;
    run_as = it->second.run_as;
    return 0;
  }
  std::int16_t SetPersistentTaskRunAsInfo(const std::wstring& ptid, const Blob& run_as) override {
    Check();
    ++run_as_writes;
    const auto it = tasks.find(ptid);
    if (it == tasks.end() || write_status != 0) return write_status != 0 ? write_status : 5;
    it->second.run_as = run_as;
    return 0;
  }
  std::int16_t SetPersistentTaskInfo(const std::wstring& ptid, const std::wstring& name,
                                     const std::wstring& description) override {
    Check();
    const auto it = tasks.find(ptid);
    if (it == tasks.end()) return 5;
    it->second.name = name;
    it->second.description = description;
    return 0;
  }
  std::int16_t PreparePersistentTaskStart(const std::wstring&, std::wstring&) override { return 1; }
  std::int16_t StartTask(const std::wstring&) override { return 1; }
  std::int16_t StopTask(const std::wstring&) override { return 1; }
  std::int16_t GetTaskResultByPersistentId(const std::wstring&, Blob&, Blob&) override { return 1; }
  std::int16_t GetTaskInfoByPersistentId(const std::wstring& ptid, Blob& info) override {
    Check();
    const auto it = infos.find(ptid);
    if (it == infos.end()) return 5;
    info = it->second;
    return 0;
  }

  std::map<std::wstring, StoredTask> tasks;
  std::map<std::wstring, Blob> infos;  // record BLOBs by id
  Blob all_infos;
  std::int16_t list_status = 0;
  std::int16_t read_status = 0;
  std::int16_t write_status = 0;
  std::int16_t create_status = 0;
  std::int16_t settings_write_status = 0;
  bool unreachable = false;
  bool throw_other = false;  // throws what is no standard exception
  int creations = 0;
  int schedule_writes = 0;
  int run_as_writes = 0;
  std::vector<std::wstring> removed;

 private:
  void Check() const {
    if (unreachable) throw std::runtime_error("main service unreachable");
    if (throw_other) throw 5;
  }
};
}  // namespace VELTA::CVN::testing
