#pragma once
// The paths of the TempFiles a process holds, as the program guards' handlers see them
// (program.cpp owns the table; files.cpp lists and unlists).

#include <string>

namespace sorvane_core::detail {

// The slot used, or -1 when the table is full (the file is then left to its owner alone).
int list_temp_file(const std::string& path) noexcept;
void unlist_temp_file(int slot) noexcept;

}  // namespace sorvane_core::detail
