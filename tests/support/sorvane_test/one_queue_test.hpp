#pragma once
// A test that prints through a private cupsd with one raw queue, "Zebra_ZD421", in front of a
// fake socket printer on 127.0.0.1. HOME and TMPDIR point into a fresh folder (and LC_ALL is C,
// so the CUPS tools answer in English) for the test and whatever it starts. Without root the
// test is skipped, except in CI, where it fails.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "sorvane_test/cups_harness.hpp"
#include "sorvane_test/received_label.hpp"
#include "sorvane_test/scoped_env.hpp"
#include "sorvane_test/temp_dir.hpp"

namespace sorvane_test {

class OneQueueTest : public ::testing::Test {
protected:
    explicit OneQueueTest(const std::string& folder_prefix) : home_(folder_prefix) {}

    void SetUp() override {
        SORVANE_REQUIRE_PRIVATE_CUPSD();
        ASSERT_TRUE(home_.ok());
        std::filesystem::create_directories(tmp_);
        std::filesystem::create_directories(work_);
        env_.push_back(std::make_unique<ScopedEnv>("HOME", home_.path().string()));
        env_.push_back(std::make_unique<ScopedEnv>("TMPDIR", tmp_.string()));
        env_.push_back(std::make_unique<ScopedEnv>("LC_ALL", "C"));
        // Empty, as good as unset: this system's own files go to their defaults under HOME.
        for (const char* xdg : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
            env_.push_back(std::make_unique<ScopedEnv>(xdg, ""));
        auto server = CupsServer::start();
        ASSERT_TRUE(server) << server.error();
        server_ = std::move(*server);
        auto printer = FakeSocketPrinter::start();
        ASSERT_TRUE(printer) << printer.error();
        printer_ = std::move(*printer);
        ASSERT_TRUE(server_->add_queue("Zebra_ZD421", printer_->device_uri()));
    }
    void TearDown() override {
        if (HasFailure() && server_) std::cerr << "---- cupsd error_log ----\n" << server_->error_log();
    }

    // The one label the printer receives, once `expected_bytes` of it have arrived.
    DecodedLabel received_label(std::size_t expected_bytes) {
        return sorvane_test::received_label(*server_, *printer_, expected_bytes);
    }

    TempDir home_;
    std::filesystem::path tmp_ = home_.path() / "tmp";
    std::filesystem::path work_ = home_.path() / "work";
    std::vector<std::unique_ptr<ScopedEnv>> env_;
    std::unique_ptr<CupsServer> server_;
    std::unique_ptr<FakeSocketPrinter> printer_;
};

}  // namespace sorvane_test
