#include <gtest/gtest.h>

#include "sorvane/version.hpp"

namespace {

// Peers compare both: the extension reads the version from the host's replies, and the
// browser finds the host's manifest by its name.
TEST(Version, GeneratedFromTheProjectVersion) {
    EXPECT_EQ(sorvane_core::version, std::string_view(SORVANE_PROJECT_VERSION));
    EXPECT_EQ(sorvane_core::host_name, "com.tq418.bridge");
}

}  // namespace
