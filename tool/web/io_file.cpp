#include "tool/web/io_file.h"

#include <atomic>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/fs/attributes.h"
#include "platform/fs/file.h"
#include "tool/system/error.h"
#include "tool/system/winapi.h"

namespace web {

namespace fs = platform::fs;

namespace {

constexpr char kFileSource[] = "tool\\web\\io_file";
constexpr char kPropertySource[] = "tool\\web\\io_property";
// Names taken by something else are skipped this many times before giving up.
constexpr int kCreateTries = 16;

std::atomic<std::uint32_t> g_sequence{0};
std::atomic<std::wstring (*)()> g_unique_name{nullptr};
std::atomic<void (*)(const std::wstring&)> g_before_reopen{nullptr};

std::wstring unique_name() {
  auto* source = g_unique_name.load();
  return source ? source() : winapi::make_unique_name();
}

[[noreturn]] void fail(DWORD code, int line, const char* source = kFileSource) {
  error::throw_win32_error(code, source, line, "");
}

}  // namespace

io_file::io_file(std::wstring folder) : folder_(std::move(folder)) {
  if (folder_.empty()) folder_ = winapi::get_temp_path();
  if (!folder_.empty() && folder_.back() != L'\\' && folder_.back() != L'/') folder_ += L'\\';
  DWORD error = ERROR_SUCCESS;
  for (int attempt = 0; attempt < kCreateTries; ++attempt) {
    path_ = folder_ + unique_name() + L"#" + std::to_wstring(++g_sequence);
    // CREATE_NEW: the folder may be shared, and whatever already stands at
    // the name (a planted link above all) must be neither followed nor replaced.
    // The bodies are other people's traffic: only this account reads them.
    fs::File file = fs::File::Open(
        path_, fs::GENERIC_READ | fs::GENERIC_WRITE, fs::FILE_SHARE_READ, fs::CREATE_NEW,
        fs::FILE_FLAG_DELETE_ON_CLOSE | fs::FILE_ATTRIBUTE_TEMPORARY | fs::FILE_ATTRIBUTE_NORMAL,
        &error, fs::kHostOwnerOnly);
    if (file) {
      write_ = std::make_unique<fs::File>(std::move(file));
      break;
    }
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
  }
  if (!write_) fail(error, 214);
  if (auto* hook = g_before_reopen.load()) hook(path_);
  // The name is opened a second time: a link swapped in since the creation
  // is refused rather than followed to another file.
  fs::File reader = fs::File::Open(path_, fs::GENERIC_READ, fs::FILE_SHARE_ALL, fs::OPEN_EXISTING,
                                   fs::FILE_ATTRIBUTE_NORMAL, &error, fs::kHostNoLinks);
  if (!reader) fail(error, 214);
  read_ = std::make_unique<fs::File>(std::move(reader));
}

io_file::~io_file() {
  if (read_) read_->Close();
  if (write_) write_->Close();
}

std::uint32_t io_file::read(std::uint32_t offset, void* buffer, std::uint32_t length) {
  if (DWORD code = read_->Seek(offset, fs::FILE_BEGIN)) fail(code, 156);
  std::size_t done = 0;
  if (DWORD code = read_->Read(buffer, length, &done)) fail(code, 59);
  return static_cast<std::uint32_t>(done);
}

void io_file::seek_to(std::uint64_t offset, int line) {
  if (position_ == offset) return;
  position_.reset();
  if (DWORD code = write_->Seek(static_cast<std::int64_t>(offset), fs::FILE_BEGIN))
    fail(code, line);
  position_ = offset;
}

void io_file::wrote(std::size_t done) {
  *position_ += done;
  if (size_ && *position_ > *size_) size_ = position_;
}

std::uint32_t io_file::write(std::uint32_t offset, const void* buffer, std::uint32_t length) {
  seek_to(offset, 170);
  std::size_t done = 0;
  if (DWORD code = write_->Write(buffer, length, &done)) {
    // Some bytes may have gone in before the failure.
    forget_size_and_position();
    fail(code, 69);
  }
  wrote(done);
  return static_cast<std::uint32_t>(done);
}

std::uint32_t io_file::append(const void* buffer, std::uint32_t length) {
  // At the end of the file, as `size` answers it.
  if (size_) {
    seek_to(*size_, 170);
  } else {
    std::uint64_t end = 0;
    position_.reset();
    if (DWORD code = write_->Seek(0, fs::FILE_END, &end)) fail(code, 170);
    size_ = position_ = end;
  }
  std::size_t done = 0;
  if (DWORD code = write_->Write(buffer, length, &done)) {
    forget_size_and_position();
    fail(code, 79);
  }
  wrote(done);
  return static_cast<std::uint32_t>(done);
}

void io_file::swap(io_data& other) {
  auto* peer = dynamic_cast<io_file*>(&other);
  if (!peer) throw std::bad_cast();
  std::swap(write_, peer->write_);
  std::swap(read_, peer->read_);
  std::swap(folder_, peer->folder_);
  // What is known of a handle goes with it.
  std::swap(size_, peer->size_);
  std::swap(position_, peer->position_);
}

void io_file::size(std::uint32_t new_size) {
  position_.reset();
  if (DWORD code = write_->Seek(new_size, fs::FILE_BEGIN)) fail(code, 111);
  position_ = new_size;
  size_.reset();
  if (DWORD code = write_->SetEndOfFile()) fail(code, 116);
  size_ = new_size;
}

std::uint32_t io_file::size() {
  if (!size_) {
    std::uint64_t bytes = 0;
    if (DWORD code = write_->Size(&bytes)) fail(code, 96);
    size_ = bytes;
  }
  if (*size_ >= 0x100000000ull) fail(ERROR_INVALID_DATA, 100);
  return static_cast<std::uint32_t>(*size_);
}

io_view io_file::map() {
  try {
    std::uint64_t bytes = 0;
    if (DWORD code = read_->Size(&bytes)) fail(code, 35, kPropertySource);
    // An empty file cannot be mapped; neither can one of 4 GiB or more.
    if (bytes == 0 || bytes >= 0x100000000ull) fail(ERROR_INVALID_DATA, 40, kPropertySource);
    auto block = std::make_shared<std::vector<unsigned char>>(static_cast<std::size_t>(bytes));
    std::size_t done = 0;
    if (DWORD code = read_->ReadAt(0, block->data(), block->size(), &done))
      fail(code, 45, kPropertySource);
    if (done != block->size()) fail(ERROR_HANDLE_EOF, 45, kPropertySource);
    io_view view;
    view.size = static_cast<std::uint32_t>(bytes);
    view.view = block->data();
    view.mapping = std::move(block);
    return view;
  } catch (const error::win32exception&) {
    return io_view();
  }
}

bool io_file::file_name(std::wstring* path) const {
  if (path) *path = path_;
  return true;
}

namespace io_file_testing {
void set_unique_name(std::wstring (*source)()) {
  g_unique_name = source;
}
void set_before_reopen(void (*hook)(const std::wstring& path)) {
  g_before_reopen = hook;
}
std::uint32_t next_sequence() {
  return g_sequence.load() + 1;
}
}  // namespace io_file_testing

}  // namespace web
