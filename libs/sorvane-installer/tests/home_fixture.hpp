#pragma once
// Gives each test its own HOME (and no TQ418_EXTENSION_IDS) under a private temporary folder,
// and puts both variables back afterwards, so nothing reaches the real home.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "sorvane_test/file_text.hpp"

#include "sorvane_test/temp_dir.hpp"

namespace sorvane_installer_test {

namespace fs = std::filesystem;

class SavedEnv {
public:
    explicit SavedEnv(const char* name) : name_(name) {
        const char* value = std::getenv(name);
        if (value) value_ = value;
    }
    ~SavedEnv() {
        if (value_) ::setenv(name_, value_->c_str(), 1);
        else ::unsetenv(name_);
    }
    SavedEnv(const SavedEnv&) = delete;
    SavedEnv& operator=(const SavedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> value_;
};

class PrivateHome : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("HOME", home().c_str(), 1);
        ::unsetenv("TQ418_EXTENSION_IDS");
    }
    const fs::path& home() const { return temp_.path(); }

    static void write_file(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string read_file(const fs::path& path) { return sorvane_test::read_file(path); }

private:
    SavedEnv saved_home_{"HOME"};
    SavedEnv saved_ids_{"TQ418_EXTENSION_IDS"};
    sorvane_test::TempDir temp_;
};

}  // namespace sorvane_installer_test
