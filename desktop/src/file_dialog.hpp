#pragma once
// The native open dialog behind the "choose_pdf" command.

#include <gtk/gtk.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sorvane_desk_shell {

// "*.[pP][dD][fF]" for "pdf": GTK 3's patterns match case-sensitively, and label files come
// as LABEL.PDF as often as label.pdf.
[[nodiscard]] std::string case_insensitive_glob(std::string_view extension);

// Shows the platform's open dialog (a portal's when there is one) for one file, modal over
// `parent`, with the backend's filters in their order. nullopt when the user cancels.
[[nodiscard]] std::optional<std::filesystem::path> choose_label_file(GtkWindow* parent);

}  // namespace sorvane_desk_shell
