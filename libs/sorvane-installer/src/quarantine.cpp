#include "sorvane/installer.hpp"

namespace sorvane_installer {

// macOS marks downloaded files with com.apple.quarantine and refuses to run a marked launcher
// from the browser; Linux has no such attribute, so there is nothing to clear.
void clear_quarantine(const std::filesystem::path&) {}

}  // namespace sorvane_installer
