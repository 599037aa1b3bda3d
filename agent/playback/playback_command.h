// The command playback: a trace the service recorded is replayed offline
// through the service's rule filters, and every event they keep is written
// as one JSON file into the output folder.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

namespace boost::program_options {
class options_description;
class variables_map;
}  // namespace boost::program_options

namespace VELTA::BL {
class IQelService;
}

namespace agent {

// The group "Playback options": input, image-cache, output, filters, proxy,
// user and password.
boost::program_options::options_description PlaybackOptions();

// The handler: 0 the whole file was replayed, 1 a required option is missing,
// 4 a path is missing or of the wrong kind, 2 any failure after the checks.
// Its one-line messages go to `out`.
int PlaybackCommand(const boost::program_options::variables_map& options, std::ostream& out);

namespace playback {

// What the command takes from around it: the folder of the event manifests
// (the program's own) and how the cloud service is made.
struct Environment {
  std::wstring program_folder;  // with its trailing separator
  std::function<std::shared_ptr<VELTA::BL::IQelService>(
      const std::wstring& proxy, const std::wstring& user, const std::wstring& password)>
      create_cloud_service;
};

// The program's folder and the connected cloud service.
Environment DefaultEnvironment();

int PlaybackCommand(const boost::program_options::variables_map& options, std::ostream& out,
                    const Environment& environment);

}  // namespace playback
}  // namespace agent
