// The commands of the utility: for each, the group of its options and its
// handler, which takes the parsed command line and returns the exit code.
#pragma once

#include "agent/options.h"

namespace agent {

using Handler = int (*)(po::variables_map& vm);

po::options_description TraceOptions();
int TraceCommand(po::variables_map& vm);

po::options_description DumpOptions();
int DumpCommand(po::variables_map& vm);

po::options_description EventOptions();
int EventCommand(po::variables_map& vm);

po::options_description IsolationOptions();
int IsolationCommand(po::variables_map& vm);

po::options_description PreventionOptions();
int PreventionCommand(po::variables_map& vm);

po::options_description PasswordOptions();
int PasswordCommand(po::variables_map& vm);

po::options_description ProductOptions();
int ProductCommand(po::variables_map& vm);

po::options_description PplOptions();
int PplCommand(po::variables_map& vm);

po::options_description SelfDefenseOptions();
int SelfDefenseCommand(po::variables_map& vm);

po::options_description QelOptions();
int QelCommand(po::variables_map& vm);

po::options_description MdrOptions();
int MdrCommand(po::variables_map& vm);

po::options_description ProxyOptions();
int ProxyCommand(po::variables_map& vm);

po::options_description MessageBrokerOptions();
int MessageBrokerCommand(po::variables_map& vm);
// 2 "orsa", 3 "syslog", 4 "jorv" (any letter case); 0 selects no producer.
int ParseBrokerType(const std::string& type);

po::options_description SandboxOptions();
int SandboxCommand(po::variables_map& vm);

}  // namespace agent
