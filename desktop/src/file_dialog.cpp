/*
 * Turns the backend's filter list into GTK patterns, shows a modal open dialog with them and
 * returns the one path picked. The dialog runs a nested main loop until the user answers, so
 * choose_label_file blocks its caller and belongs on GTK's main thread.
 */
#include "file_dialog.hpp"

#include <cctype>

#include "sorvane/desk.hpp"

namespace sorvane_desk_shell {

std::string case_insensitive_glob(std::string_view extension) {
    std::string glob = "*.";
    for (const char c : extension) {
        // The cctype functions are undefined for negative values, which a plain char can hold for
        // bytes above 127.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalpha(byte)) {
            glob += '[';
            glob += static_cast<char>(std::tolower(byte));
            glob += static_cast<char>(std::toupper(byte));
            glob += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
            // Matched literally: an extension is a name, never a pattern.
            glob += '[';
            glob += c;
            glob += ']';
        } else {
            // Digits have no case to fold: "jp2" becomes "*.[jJ][pP]2".
            glob += c;
        }
    }
    return glob;
}

std::optional<std::filesystem::path> choose_label_file(GtkWindow* parent) {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new("Open a label file", parent,
                                                               GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    for (const auto& filter : sorvane_desk_lib::open_dialog_filters()) {
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
        for (const auto& extension : filter.extensions) {
            gtk_file_filter_add_pattern(gtk_filter, case_insensitive_glob(extension).c_str());
        }
        gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
    }
    std::optional<std::filesystem::path> chosen;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        // The name is null when the choice has no local path, which then ends as nullopt like a
        // cancel.
        if (char* name = gtk_file_chooser_get_filename(chooser)) {
            chosen = std::filesystem::path(name);
            g_free(name);
        }
    }
    // The parent window does not own a native dialog, so this reference must be dropped here, once
    // the name has been read.
    g_object_unref(dialog);
    return chosen;
}

}  // namespace sorvane_desk_shell
