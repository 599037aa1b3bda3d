// Exit codes of the utility. The first group is shared by every command; the
// others belong to the commands that name them.
#pragma once

namespace VELTA::Shell::ResultCodes {

enum Type : int {
  Success = 0,
  InvalidSyntax = 1,    // also: a required option missing
  UnexpectedError = 2,  // unexpected failure, "General error", "Cannot connect to product"
  EatKernel32 = 3,      // start-up shims of old systems
  InvalidArgument = 4,  // no command, unknown option, invalid option value
  FolderNotFound = 5,   // trace, dump
  AccessDenied = 8,
  AlreadyApplied = 9,  // a change that changes nothing, an operation the state refuses
  NotSupported = 10,   // ppl
  NotStopped = 11,     // product stop
  NeedPassword = -2,
  RunningStoppable = -3,     // product state
  RunningNotStoppable = -4,  // product state
  RpcFailure = -5,           // also: product state of a stopped service
};

}  // namespace VELTA::Shell::ResultCodes
