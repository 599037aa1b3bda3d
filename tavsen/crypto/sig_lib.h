#pragma once

#include <cstdint>

// Use count and status codes of the driver's signature library. Every public
// entry point requires SigLibInit to have been called (count above zero).
namespace tavsen {

constexpr int kSigOk = 0;
constexpr int kSigNoFrame = 1;
constexpr int kSigNotInitialised = -1;
constexpr int kSigBadState = -2;  // use count exhausted; digest used after final
constexpr int kSigInvalidArgument = -3;
constexpr int kSigMalformed = -4;
constexpr int kSigBadRoot = -6;
constexpr int kSigNoMemory = -7;
constexpr int kSigInternal = -8;
constexpr int kSigPrimitiveFailed = -12;
constexpr int kSigBadSignature = -13;
constexpr int kSigNoValidSignature = -17;
constexpr int kSigAttributeMismatch = -18;
constexpr int kSigRevocationMissing = -20;
constexpr int kSigRevocationDuplicate = -21;

int SigLibInit();
int SigLibUninit();
int SigLibIsReady();

}  // namespace tavsen
