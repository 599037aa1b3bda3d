#include "agent/playback/playback_command.h"

#include <boost/program_options.hpp>
#include <ostream>

#include "agent/playback/cloud_service.h"
#include "agent/playback/create_process_handler.h"
#include "agent/playback/custom_handler.h"
#include "agent/playback/event_processor.h"
#include "agent/playback/image_load_handler.h"
#include "agent/playback/playback_log.h"
#include "agent/playback/windows_registry_handler.h"
#include "platform/base/text.h"
#include "platform/fs/attributes.h"
#include "tool/etw/provider_list.h"
#include "tool/etw/tracer.h"
#include "tool/system/file_io.h"
#include "tool/system_audit/image_info_cache.h"
#include "velta/etw/relogger.h"

namespace po = boost::program_options;

namespace agent {
namespace playback {
namespace {

using VELTA::Shell::Playback::PlaybackLog;

std::wstring WideOption(const po::variables_map& options, const char* name) {
  return options.count(name) ? options[name].as<std::wstring>() : std::wstring();
}

// The image cache with every image unmarked, so that each is described in
// full the first time an output event names it.
std::shared_ptr<system_audit::caches::image_info_cache> OpenImageCache(const std::wstring& folder) {
  auto cache = std::make_shared<system_audit::caches::image_info_cache>(folder);
  const std::atomic<bool> stop{false};
  cache->unmark_all(stop, 0);
  return cache;
}

void LoadManifests(const std::wstring& folder) {
  for (const wchar_t* name :
       {L"tavsendataevents.xml", L"qvncap.man", L"edretw.man", L"veltaetw.man"}) {
    const std::wstring path = folder + name;
    try {
      etw::provider_list::instance().load_from_manifest(path);
      PlaybackLog(400,
                  "System monitor agent loaded manifest: '" + platform::WideToUtf8(path) + "'");
    } catch (const std::exception& e) {
      PlaybackLog(200, "System monitor agent failed load manifest: '" + platform::WideToUtf8(path) +
                           "' " + e.what());
    }
  }
}

etw::subscription Subscription(const GUID& provider, const char* name,
                               std::shared_ptr<etw::consumer> consumer) {
  etw::subscription s(provider);
  s.level = 5;
  s.tag = name;
  s.consumers.push_back(std::move(consumer));
  return s;
}

}  // namespace

Environment DefaultEnvironment() {
  Environment environment;
  environment.program_folder = winapi::get_module_file_name();
  environment.create_cloud_service = &VELTA::Shell::Playback::CreateQELService;
  return environment;
}

int PlaybackCommand(const po::variables_map& options, std::ostream& out,
                    const Environment& environment) {
  const auto print = [&out](const char* text) { out << text << std::endl; };
  static constexpr struct {
    const char* option;
    const char* text;
  } kRequired[] = {
      {"input", "'input' parameter is missed: ETL is required"},
      {"image-cache", "'image-cache' parameter is missed: image cache is required"},
      {"filters", "'filters' parameter is missed: filters is required"},
      {"output", "'output' parameter is missed: output path is required"},
  };
  for (const auto& required : kRequired) {
    if (!options.count(required.option)) {
      print(required.text);
      return 1;
    }
  }
  const std::wstring output = WideOption(options, "output");
  const std::wstring input = WideOption(options, "input");
  const std::wstring image_cache = WideOption(options, "image-cache");
  std::wstring filters = WideOption(options, "filters");

  namespace fs = platform::fs;
  const DWORD input_attributes = fs::GetFileAttributes(input);
  if (input_attributes == fs::INVALID_FILE_ATTRIBUTES) {
    print("failed: 'input' is invalid or does not exist");
    return 4;
  }
  if (input_attributes & fs::FILE_ATTRIBUTE_DIRECTORY) {
    print("failed: 'input' sould be a file");
    return 4;
  }
  // 0, or 4 after the message of a path that is no folder.
  const auto check_folder = [&out](const std::wstring& path, const char* name) {
    const DWORD attributes = fs::GetFileAttributes(path);
    const char* problem = attributes == fs::INVALID_FILE_ATTRIBUTES ? "is invalid or does not exist"
                          : !(attributes & fs::FILE_ATTRIBUTE_DIRECTORY) ? "sould be a directory"
                                                                         : nullptr;
    if (problem == nullptr) return 0;
    out << "failed: '" << name << "' " << problem << std::endl;
    return 4;
  };
  if (const int code = check_folder(image_cache, "image-cache")) return code;
  if (const int code = check_folder(filters, "filters")) return code;
  // Every kept event is written to the output folder: a replay into nothing
  // would succeed and leave no result.
  if (const int code = check_folder(output, "output")) return code;
  if (!filters.empty() && filters.back() != L'\\' && filters.back() != L'/') filters += L'\\';
  const std::wstring password = WideOption(options, "password");
  const std::wstring user = WideOption(options, "user");
  const std::wstring proxy = WideOption(options, "proxy");

  try {
    LoadManifests(environment.program_folder);
    std::shared_ptr<VELTA::BL::IQelService> cloud;
    if (environment.create_cloud_service)
      cloud = environment.create_cloud_service(proxy, user, password);
    const auto cache = OpenImageCache(image_cache);
    auto processor =
        std::make_shared<VELTA::Shell::Playback::EventProcessor>(filters, cache, cloud, output);
    {
      const GUID sensor =
          etw::provider_list::instance().find_provider_uuid(L"Lumetrica-Security-Sensor");
      etw::tracer tracer{etw::tracer::playback_mode_t{}};
      tracer.turn_on(Subscription(
          sensor, "CreateProcessNotification",
          std::make_shared<VELTA::Shell::Playback::CreateProcessHandler>(cache, *processor)));
      tracer.turn_on(Subscription(
          sensor, "LoadImageNotification",
          std::make_shared<VELTA::Shell::Playback::ImageLoadHandler>(cloud, cache, *processor)));
      tracer.turn_on(
          Subscription(VELTA::BL::kReloggerProviderGuid, "CustomNotifier",
                       std::make_shared<VELTA::Shell::Playback::CustomHandler>(cache, *processor)));
      tracer.turn_on(Subscription(
          sensor, "WindowsRegistryOperationNotification",
          std::make_shared<VELTA::Shell::Playback::WindowsRegistryHandler>(*processor)));
      tracer.start(input);
      out << "Playback started" << std::endl;
      tracer.wait_for_thread_end();
      tracer.turn_off();
    }
    if (const std::uint64_t lost = processor->LostEvents(); lost != 0) {
      PlaybackLog(200, "events not written: " + std::to_string(lost));
      out << "failed: events were not written: " << lost << std::endl;
      return 2;
    }
    return 0;
  } catch (const std::exception& e) {
    PlaybackLog(500, std::string("exception:") + e.what());
    print("failed: exception occured");
    return 2;
  }
}

}  // namespace playback

po::options_description PlaybackOptions() {
  po::options_description group("Playback options");
  group.add_options()("input", po::wvalue<std::wstring>(), "<ETL file name>")(
      "image-cache", po::wvalue<std::wstring>(), "<path to Images Cache>")(
      "output", po::wvalue<std::wstring>(), "<path to filtered results>")(
      "filters", po::wvalue<std::wstring>(), "<path to filters>")(
      "proxy", po::wvalue<std::wstring>(), "proxy address")(
      "user", po::wvalue<std::wstring>(), "user")("password", po::wvalue<std::wstring>(),
                                                  "password");
  return group;
}

int PlaybackCommand(const po::variables_map& options, std::ostream& out) {
  return playback::PlaybackCommand(options, out, playback::DefaultEnvironment());
}

}  // namespace agent
