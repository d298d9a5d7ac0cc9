#pragma once
// A batch of distinct shipping labels from the benchmarks' generator (bench/make_labels.py),
// with the tracking number each page's barcode carries, for tests that check which pages came
// out and in what order.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sorvane_test/run_program.hpp"

namespace sorvane_test {

// Writes a `pages`-page PDF to `pdf` with `generator` and returns the tracking numbers in page
// order; empty (with a failure) when it could not.
inline std::vector<std::string> make_tracked_labels(const std::filesystem::path& generator, int pages,
                                                    const std::filesystem::path& pdf) {
    const auto made = run_program({"/usr/bin/python3", generator.string(), "--tracking", std::to_string(pages), pdf});
    EXPECT_EQ(made.status, 0) << made.err;
    std::vector<std::string> tracking;
    std::istringstream numbers(made.out);
    for (std::string number; std::getline(numbers, number);) tracking.push_back(number);
    EXPECT_EQ(tracking.size(), std::size_t(pages));
    EXPECT_EQ(std::set<std::string>(tracking.begin(), tracking.end()).size(), tracking.size()) << "tracking numbers repeat";
    if (made.status != 0 || tracking.size() != std::size_t(pages)) return {};
    return tracking;
}

}  // namespace sorvane_test
