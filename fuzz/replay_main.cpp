// Replays inputs through a fuzz target without libFuzzer: each argument is a file, or a
// directory whose files are run in name order. A finding aborts, as it does under the fuzzer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

// Turns command-line arguments into files and feeds their bytes to the linked
// LLVMFuzzerTestOneInput. main builds one argument's file list at a time, and replay reads a file
// whole and makes one call to the target. The first file or directory that cannot be read ends the
// run with status 1; status 2 means no argument was given.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

bool replay(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "replay: cannot read '%s'\n", path.c_str());
    return false;
  }
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
  LLVMFuzzerTestOneInput(data.data(), data.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "replay: expected one or more input files or directories\n");
    return 2;
  }
  std::size_t runs = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path arg(argv[i]);
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(arg, ec)) {
      for (const auto& entry : std::filesystem::directory_iterator(arg, ec)) {
        // Subdirectories are skipped, not descended into.
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      // The directory iterator gives entries in no fixed order; sorting makes two runs take the
      // same inputs in the same sequence.
      std::sort(files.begin(), files.end());
    } else {
      files.push_back(arg);
    }
    if (ec) {
      std::fprintf(stderr, "replay: cannot list '%s': %s\n", argv[i], ec.message().c_str());
      return 1;
    }
    for (const auto& file : files) {
      if (!replay(file)) return 1;
      ++runs;
    }
  }
  // An empty directory counts as a failure, so status 0 means that at least one input ran.
  if (runs == 0) {
    std::fprintf(stderr, "replay: no inputs found\n");
    return 1;
  }
  std::printf("replay: %zu inputs, no finding\n", runs);
  return 0;
}
