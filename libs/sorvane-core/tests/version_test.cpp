#include <gtest/gtest.h>

#include "sorvane/version.hpp"

namespace {

// Peers compare both: the extension reads the version from the host's replies, and the
// browser finds the host's manifest by its name.
TEST(Version, GeneratedFromTheProjectVersion) {
    EXPECT_EQ(sorvane_core::version, "0.5.1");
    EXPECT_EQ(sorvane_core::host_name, "com.tq418.bridge");
}

}  // namespace
