#pragma once
// One request to the built sorvane-desk started the way a browser starts its host: a framed
// JSON request on stdin, the framed reply read back. Status 0 is expected of every request.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "sorvane_test/run_program.hpp"

namespace sorvane_test {

// Null when the host wrote no whole frame.
inline nlohmann::json ask_native_host(const std::string& desk, const nlohmann::json& request,
                                      const std::map<std::string, std::string>& env) {
    const std::string body = request.dump();
    std::string input(4, '\0');
    const auto length = static_cast<std::uint32_t>(body.size());
    std::memcpy(input.data(), &length, 4);
    RunOptions options;
    options.input = input + body;
    options.env = env;
    const auto run = run_program({desk, "chrome-extension://test/", "--native-host"}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    if (run.out.size() < 4) return nullptr;
    return nlohmann::json::parse(run.out.substr(4));
}

}  // namespace sorvane_test
