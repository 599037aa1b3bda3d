#include "tavsen/crypto/sig_digest.h"

#include <cstring>
#include <new>

#include "tavsen/crypto/pool.h"
#include "tavsen/crypto/sig_lib.h"
#include "tavsen/crypto/streebog.h"

namespace tavsen {
namespace {

int OpUpdate(SigDigest* d, const uint8_t* bytes, size_t length) {
  return StreebogUpdate(d->streebog, bytes, length) == kStreebogOk ? kSigOk : kSigPrimitiveFailed;
}

int OpFinal(SigDigest* d, uint8_t* out) {
  return StreebogFinal(d->streebog, out, d->ops->size) == kStreebogOk ? kSigOk
                                                                      : kSigPrimitiveFailed;
}

int OpReset(SigDigest* d) {
  StreebogClear(d->streebog);
  size_t size = d->stateSize;
  StreebogContext* ctx = nullptr;
  if (StreebogInit(d->state, &size, d->ops->size * 8, &ctx) != kStreebogOk) {
    return kSigPrimitiveFailed;
  }
  d->streebog = ctx;
  return kSigOk;
}

int OpClone(const SigDigest* d, SigDigest** out);

void OpDestroy(SigDigest* d) {
  StreebogClear(d->streebog);
  TavsenFreePool(d->state);
  TavsenFreePool(d);
}

constexpr SigDigestOps kOps256 = {
    kSigDigestStreebog256, 32, OpUpdate, OpFinal, OpReset, OpClone, OpDestroy};
constexpr SigDigestOps kOps512 = {
    kSigDigestStreebog512, 64, OpUpdate, OpFinal, OpReset, OpClone, OpDestroy};

// Allocates an object with a state buffer of the size Streebog asks for.
int Allocate(const SigDigestOps* ops, SigDigest** out) {
  size_t size = 0;
  if (StreebogInit(nullptr, &size, ops->size * 8, nullptr) != kStreebogBufferTooSmall) {
    return kSigPrimitiveFailed;
  }
  void* object = TavsenAllocatePool(sizeof(SigDigest));
  if (!object) return kSigNoMemory;
  auto* d = new (object) SigDigest{ops, 0, nullptr, size, nullptr};
  d->state = static_cast<uint8_t*>(TavsenAllocatePool(size));
  if (!d->state) {
    TavsenFreePool(d);
    return kSigNoMemory;
  }
  *out = d;
  return kSigOk;
}

int OpClone(const SigDigest* d, SigDigest** out) {
  SigDigest* copy = nullptr;
  const int rc = Allocate(d->ops, &copy);
  if (rc != kSigOk) return rc;
  size_t size = copy->stateSize;
  StreebogContext* ctx = nullptr;
  if (StreebogCopy(d->streebog, copy->state, &size, &ctx) != kStreebogOk) {
    OpDestroy(copy);
    return kSigPrimitiveFailed;
  }
  copy->streebog = ctx;
  copy->active = d->active;
  *out = copy;
  return kSigOk;
}

}  // namespace

int SigDigestCreate(uint32_t kind, SigDigest** out) {
  if (!SigLibIsReady()) return kSigNotInitialised;
  if (!out) return kSigInvalidArgument;
  const SigDigestOps* ops = nullptr;
  if (kind == kSigDigestStreebog256) ops = &kOps256;
  if (kind == kSigDigestStreebog512) ops = &kOps512;
  if (!ops) return kSigInvalidArgument;
  SigDigest* d = nullptr;
  int rc = Allocate(ops, &d);
  if (rc != kSigOk) return rc;
  size_t size = d->stateSize;
  StreebogContext* ctx = nullptr;
  if (StreebogInit(d->state, &size, ops->size * 8, &ctx) != kStreebogOk) {
    TavsenFreePool(d->state);
    TavsenFreePool(d);
    return kSigPrimitiveFailed;
  }
  d->streebog = ctx;
  d->active = 1;
  *out = d;
  return kSigOk;
}

int SigDigestUpdate(SigDigest* d, const uint8_t* bytes, size_t length) {
  if (!SigLibIsReady()) return kSigNotInitialised;
  if (!d) return kSigInvalidArgument;
  if (!d->active) return kSigBadState;
  if (!bytes && length) return kSigInvalidArgument;
  return d->ops->update(d, bytes, length);
}

int SigDigestFinal(SigDigest* d, uint8_t* out, size_t outLength) {
  if (!SigLibIsReady()) return kSigNotInitialised;
  if (!d || !out) return kSigInvalidArgument;
  if (!d->active) return kSigBadState;
  if (outLength != d->ops->size) return kSigInvalidArgument;
  const int rc = d->ops->final(d, out);
  d->active = 0;
  return rc;
}

int SigDigestReset(SigDigest* d) {
  if (!SigLibIsReady()) return kSigNotInitialised;
  if (!d) return kSigInvalidArgument;
  const int rc = d->ops->reset(d);
  if (rc == kSigOk) d->active = 1;
  return rc;
}

int SigDigestClone(const SigDigest* d, SigDigest** copy) {
  if (!SigLibIsReady()) return kSigNotInitialised;
  if (!d || !copy) return kSigInvalidArgument;
  return d->ops->clone(d, copy);
}

uint32_t SigDigestSize(const SigDigest* d) {
  if (!d || !SigLibIsReady()) return 0;
  return d->ops->size;
}

void SigDigestDestroy(SigDigest* d) {
  if (d) d->ops->destroy(d);
}

}  // namespace tavsen
