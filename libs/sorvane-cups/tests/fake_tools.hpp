#pragma once
// Fixture for tests that start real processes: a private folder is the ONLY entry on PATH, so a
// forgotten fake gives "No such file or directory" and never reaches a real lpstat or lp. Each
// test also gets its own TMPDIR.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace sorvane_cups::testing {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FakeToolsOnPath : public ::testing::Test {
protected:
    void SetUp() override {
        const char* path = std::getenv("PATH");
        old_path_ = path != nullptr ? path : "";
        had_path_ = path != nullptr;
        const char* tmp = std::getenv("TMPDIR");
        old_tmpdir_ = tmp != nullptr ? tmp : "";
        had_tmpdir_ = tmp != nullptr;

        std::string pattern = (fs::temp_directory_path() / "sorvane-cups-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        bin_ = root_ / "bin";
        tmp_ = root_ / "tmp";
        work_ = root_ / "work";
        fs::create_directories(bin_);
        fs::create_directories(tmp_);
        fs::create_directories(work_);
        ::setenv("PATH", bin_.c_str(), 1);
        ::setenv("TMPDIR", tmp_.c_str(), 1);
    }

    void TearDown() override {
        if (had_path_) ::setenv("PATH", old_path_.c_str(), 1); else ::unsetenv("PATH");
        if (had_tmpdir_) ::setenv("TMPDIR", old_tmpdir_.c_str(), 1); else ::unsetenv("TMPDIR");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Writes an executable /bin/sh script. Only shell built-ins and absolute paths work inside,
    // since PATH holds nothing but the fakes.
    void add_tool(const std::string& name, const std::string& body) {
        const fs::path file = bin_ / name;
        std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }

    // Files in the test's TMPDIR (payload files that were left behind, for instance).
    std::size_t temp_entries() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(tmp_), fs::directory_iterator()));
    }

    fs::path root_, bin_, tmp_, work_;

private:
    std::string old_path_, old_tmpdir_;
    bool had_path_ = false, had_tmpdir_ = false;
};

}  // namespace sorvane_cups::testing
