#pragma once
// Whole files as bytes, for tests: what a program wrote, or a fixture to hand it.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace sorvane_test {

// The file's bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace sorvane_test
