// Runs every file of the given corpus folders through the fuzz target it is linked with, without
// a fuzzing engine, so the ordinary test suite keeps every input that once found a fault. An
// exception that escapes the target fails the run, and so does a failed invariant (an abort).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        for (const auto& entry : std::filesystem::directory_iterator(argv[i])) {
            if (entry.is_regular_file()) files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        std::cerr << "no corpus files to replay\n";
        return 1;
    }
    for (const std::filesystem::path& file : files) {
        std::ifstream in(file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::cout << "replaying " << file.filename().string() << " (" << bytes.size() << " bytes)" << std::endl;
        try {
            LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        } catch (const std::exception& error) {
            std::cerr << file.string() << ": exception escaped: " << error.what() << '\n';
            return 1;
        } catch (...) {
            std::cerr << file.string() << ": exception escaped\n";
            return 1;
        }
    }
    std::cout << "replayed " << files.size() << " inputs" << std::endl;
    return 0;
}
