#pragma once
// Gives each test its own HOME (and no TQ418_EXTENSION_IDS) under a private temporary folder,
// and puts both variables back afterwards, so nothing reaches the real home.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "sorvane_test/file_text.hpp"
#include "sorvane_test/scoped_env.hpp"
#include "sorvane_test/temp_dir.hpp"

namespace sorvane_installer_test {

namespace fs = std::filesystem;

class PrivateHome : public ::testing::Test {
protected:
    // Absent, as on a user's machine, rather than set empty.
    void SetUp() override { ::unsetenv("TQ418_EXTENSION_IDS"); }
    const fs::path& home() const { return temp_.path(); }

    static void write_file(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string read_file(const fs::path& path) { return sorvane_test::read_file(path); }

private:
    sorvane_test::TempDir temp_;
    // Both are put back when the test ends, whatever it set meanwhile.
    sorvane_test::ScopedEnv home_{"HOME", temp_.path().string()};
    sorvane_test::ScopedEnv ids_{"TQ418_EXTENSION_IDS", ""};
};

}  // namespace sorvane_installer_test
