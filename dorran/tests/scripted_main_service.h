// Test support: the images the main service's control interface answers with
// (settings sections, task lists) and a scripted main service that answers
// what a product start of the gate agent reads: the MessageBroker,
// SelfDefence, Connection and ProxyProvider sections and the task list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ipcclient/testing/scripted_control_server.h"
#include "settings/settings_ser/message_broker_settings.h"
#include "settings/settings_ser/product_settings.h"
#include "settings/store/section_table.h"
#include "settings/tasks/task_info.h"
#include "velta/control/blob.h"

namespace VELTA::testing {

template <class T>
std::vector<std::uint8_t> SectionImage(const T& settings) {
  Settings::SettingsHolder<T> holder(settings);
  return BL::BlobOf([&](auto& c) { holder.WriteFull(c); });
}

// One entry of the task list: a run when rtid is set, else a stored task.
inline Settings::TaskInfo TaskEntry(const std::wstring& ptid, std::int32_t type,
                                    const std::wstring& rtid, std::int32_t current,
                                    std::int32_t last_final) {
  Settings::TaskInfo info;
  info.PersistentInfo = Settings::TaskPersistentInfo(ptid, type, 4, L"server task");
  info.RuntimeInfo.PersistentTaskId = ptid;
  info.RuntimeInfo.RuntimeTaskId = rtid;
  info.RuntimeInfo.CurrentState = current;
  info.HistoricalInfo.PersistentTaskId = ptid;
  info.HistoricalInfo.LastFinalState = last_final;
  return info;
}

inline std::vector<std::uint8_t> TaskListImage(const std::vector<Settings::TaskInfo>& tasks) {
  Settings::TaskInfoList list;
  for (const auto& t : tasks) list.Items.push_back(std::make_shared<Settings::TaskInfo>(t));
  return BL::BlobOf([&](auto& c) { Settings::Serialize(list, c); });
}

// The four sections (the other three at their defaults) and the task list.
inline void ScriptProductStart(ScriptedControlServer& control,
                               const Settings::MessageBrokerSettings& broker,
                               const std::vector<Settings::TaskInfo>& tasks = {}) {
  namespace cr = ControlRpc;
  control.AnswerWhen<cr::GetSettings>(Field(std::int64_t{4}), 0,
                                      cr::BytesArg{SectionImage(broker)});
  control.AnswerWhen<cr::GetSettings>(Field(std::int64_t{23}), 0,
                                      cr::BytesArg{SectionImage(Settings::SelfDefenceSettings{})});
  control.AnswerWhen<cr::GetSettings>(Field(std::int64_t{14}), 0,
                                      cr::BytesArg{SectionImage(Settings::ConnectionSettings{})});
  control.AnswerWhen<cr::GetSettings>(
      Field(std::int64_t{31}), 0, cr::BytesArg{SectionImage(Settings::ProxyProviderSettings{})});
  control.Answer<cr::GetAllTasksInfo>(0, cr::BytesArg{TaskListImage(tasks)});
}

}  // namespace VELTA::testing
