#include "tavsen/image/image_signature.h"

#include "tavsen/kernel/volume_access.h"
#include "tavsen/sig_key_store.h"

namespace tavsen {

namespace k = platform::kernel;

namespace {

// Reads the whole file at offset 0 in one request; true when the size matched.
NTSTATUS ReadWholeImage(k::PFLT_INSTANCE instance, k::PFILE_OBJECT file, void* buffer, ULONG size,
                        ULONG* read) {
  k::LARGE_INTEGER offset{};
  offset.QuadPart = 0;
  return k::FltReadFile(instance, file, &offset, size, buffer, 0, read, nullptr, nullptr);
}

}  // namespace

bool TavsenCheckImageSignature(const TavsenImageIdentity& image, ULONG* tokenFlags) {
  bool valid = false;
  void* buffer = nullptr;
  k::PFILE_OBJECT reopened = nullptr;
  HANDLE handle = nullptr;
  // The buffer is sized by the file's end as a u32: an image past the bound
  // is refused before anything is allocated, never read in part.
  const ULONG size =
      image.FileSize <= kMaxCheckedImageSize ? static_cast<ULONG>(image.FileSize) : 0;
  if (size != 0) buffer = TavsenAllocateTagged(size, k::PagedPool, kTagImageCheckBuffer);
  if (buffer) {
    k::PFILE_OBJECT file = image.fileObject;
    NTSTATUS status = STATUS_SUCCESS;
    auto reopen = [&]() -> NTSTATUS {
      status =
          TavsenReopenImageFile(image.filter, image.instance, &image.imageName, &reopened, &handle);
      if (NT_SUCCESS(status)) file = reopened;
      return status;
    };
    if (!file || (file->Flags & k::FO_CLEANUP_COMPLETE)) reopen();
    ULONG read = 0;
    if (NT_SUCCESS(status)) {
      status = ReadWholeImage(image.instance, file, buffer, size, &read);
      // A file object closed under the read: once more through a new open.
      if (status == STATUS_FILE_CLOSED && !reopened && NT_SUCCESS(reopen())) {
        status = ReadWholeImage(image.instance, file, buffer, size, &read);
      }
    }
    if (NT_SUCCESS(status) && read == size) {
      valid = NT_SUCCESS(TavsenSigVerifyBuffer(buffer, size));
    }
  }
  if (valid) {
    *tokenFlags |= kTokenImageSigned;
  } else {
    *tokenFlags &= ~kTokenKnownService;
  }
  if (reopened) {
    k::FltClose(handle);
    k::ObDereferenceObject(reopened);
  }
  TavsenFreeTagged(buffer, kTagImageCheckBuffer);
  return valid;
}

}  // namespace tavsen
