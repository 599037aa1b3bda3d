// Runs every file of the given folders (or the given files) once through a fuzz
// target's entry point, so a sanitizer build replays seeds and crash
// reproducers without libFuzzer. "--require DIR" fails when DIR holds no file:
// a target whose corpus went missing must not pass by replaying nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

std::vector<std::filesystem::path> Inputs(const std::filesystem::path& where) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  if (std::filesystem::is_regular_file(where, error)) {
    files.push_back(where);
    return files;
  }
  if (!std::filesystem::is_directory(where, error)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(where, error)) {
    if (entry.is_regular_file(error)) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

bool Replay(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return false;
  }
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  // A copy of exactly the input's size, so reads past its end reach the sanitizer.
  std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
  std::uint8_t* start = data.empty() ? nullptr : data.data();
  LLVMFuzzerTestOneInput(start, data.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  std::size_t replayed = 0;
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    bool required = false;
    if (std::strcmp(argv[i], "--require") == 0 && i + 1 < argc) {
      required = true;
      ++i;
    }
    const auto files = Inputs(argv[i]);
    if (required && files.empty()) {
      std::fprintf(stderr, "no input in %s\n", argv[i]);
      ok = false;
    }
    for (const auto& file : files) {
      std::fprintf(stderr, "replay %s\n", file.c_str());
      ok = Replay(file) && ok;
      ++replayed;
    }
  }
  std::fprintf(stderr, "replayed %zu input(s)\n", replayed);
  return ok ? 0 : 1;
}
