#pragma once
// The driver commands' inner steps, reachable by their tests: where the filter is looked for
// is a parameter here, since a test build always has a filter in its own build tree.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sorvane/desk.hpp"

namespace sorvane_desk_lib::detail {

using FilterFinder = std::function<std::optional<std::filesystem::path>()>;

// The places a packaged or installed program's filter lies, in the order looked at: beside
// `executable`, and in its bundle or install prefix when it has a parent.
std::vector<std::filesystem::path> bundled_filter_candidates(const std::filesystem::path& executable);
// The first candidate that is a regular file (links followed).
std::optional<std::filesystem::path> first_regular_file(const std::vector<std::filesystem::path>& candidates);

DriverStatusSnapshot get_driver_status(const sorvane_cups::CommandRunner& runner,
                                       const std::optional<std::string>& queue_name, const FilterFinder& find_filter);
CommandResult<DriverInstallSnapshot> install_system_driver(const AppHandle& app, const sorvane_cups::CommandRunner& runner,
                                                           const std::optional<std::string>& queue_name,
                                                           const std::string& device, bool make_default,
                                                           const FilterFinder& find_filter);

}  // namespace sorvane_desk_lib::detail
