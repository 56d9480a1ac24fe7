// Runs every saved input of a fuzz target through the same entry point the
// fuzzer calls: the seed corpus and every input that once made it fail.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size);

namespace {

void replay(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "replaying %s (%zu bytes)\n", file.c_str(), bytes.size());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t replayed = 0;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path where(argv[i]);
        std::error_code ec;
        if (std::filesystem::is_regular_file(where, ec)) {
            replay(where);
            ++replayed;
            continue;
        }
        if (!std::filesystem::is_directory(where, ec)) continue;  // no inputs of that kind yet
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(where)) {
            if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        for (const auto& file : files) replay(file);
        replayed += files.size();
    }
    std::fprintf(stderr, "%zu inputs replayed\n", replayed);
    // A target without a single saved input means the corpus went missing.
    return replayed > 0 ? 0 : 1;
}
