// Bringing documents in (dialog, dropped bytes, data-URL texts) and previewing their pages.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "desk_internal.hpp"
#include "sorvane/base64.hpp"
#include "sorvane/desk.hpp"
#include "sorvane/files.hpp"
#include "sorvane/text.hpp"
#include "sorvane/xdg.hpp"

namespace sorvane_desk_lib {

namespace fs = std::filesystem;

namespace {

using Bytes = std::span<const std::uint8_t>;

// Beyond this many clashes within one millisecond something else is wrong; give up.
constexpr std::uint64_t max_name_clashes = 10'000;

std::unexpected<DeskError> system_error(int err, const fs::path& path) {
    return std::unexpected(detail::system_error_of(err, path));
}

// File names are at most 255 bytes: the millisecond stamp, a clash number and the extension
// take at most 27 of them.
constexpr std::size_t max_stem_bytes = 200;

// The extension without its dot, in lower case: "Scan.PDF" gives "pdf". It is empty for "README",
// for "name." and for a dot file such as ".pdf", which std::filesystem treats as all stem.
std::string lower_extension(const fs::path& path) {
    const std::string ext = path.extension().native();
    return ext.empty() ? std::string() : sorvane_core::ascii_lower(std::string_view(ext).substr(1));
}

std::string extension_of(sorvane_zpl::ImageFormat format) {
    switch (format) {
        case sorvane_zpl::ImageFormat::Png: return "png";
        case sorvane_zpl::ImageFormat::Jpeg: return "jpg";
        case sorvane_zpl::ImageFormat::Gif: return "gif";
        case sorvane_zpl::ImageFormat::Tiff: return "tiff";
    }
    return "png";
}

// Dropped or chosen texts larger than this are refused rather than read whole into memory.
constexpr std::size_t max_text_file_bytes = std::size_t(1) << 30;

// Creates the file exclusively under the first free name, so two imports of one name in the
// same millisecond keep two documents instead of the second replacing the first.
DeskResult<fs::path> store_exclusively(std::string_view name, std::string_view extension, std::uint64_t millis,
                                       Bytes bytes) {
    auto first = detail::imported_document_path(name, extension, millis);
    if (!first) return std::unexpected(first.error());
    const fs::path dir = first->parent_path();
    fs::path path = *first;
    sorvane_core::UniqueFd file;
    for (std::uint64_t clash = 0;; ++clash) {
        if (clash > 0) path = dir / detail::imported_file_name(name, extension, millis, clash);
        // O_EXCL makes the check for a free name and the creation one step, so another process
        // can't slip in between, and a symbolic link at that name counts as taken. The folder must
        // exist by now: imported_document_path() has created it.
        file.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (file) break;
        // Only a taken name is worth another try; a full disk or a forbidden folder fails at once.
        // After the plain name the loop tries the suffixes -1, -2 and so on up to -10000, and then
        // EEXIST itself becomes the error.
        if (errno != EEXIST || clash >= max_name_clashes) return system_error(errno, path);
    }
    if (auto written = sorvane_core::write_all(file.get(), bytes); !written) return system_error(written.error(), path);
    // Some file systems report a failed write only when the file is closed, so the path is given
    // out only after close() has succeeded.
    if (auto closed = file.close(); !closed) return system_error(closed.error(), path);
    return path;
}

std::string png_data_url(const std::vector<std::uint8_t>& png) {
    return "data:image/png;base64," + sorvane_core::base64_encode(png);
}

DeskResult<PdfPreviewPayload> pdf_preview(const fs::path& path, std::uint64_t requested) {
    // One opening serves the count and the page: parsing the file again would cost as much
    // as the rendering on large documents.
    auto document = sorvane_pdf::PdfDocument::open(path);
    if (!document) return std::unexpected(DeskError(DeskError::Pdf{document.error()}));
    const auto& info = document->info();
    // A page past the end shows the last one: 7 asked of a 3-page file gives 2, counted from 0.
    // The payload carries this corrected number. A count of 0 is handled apart, because page_count
    // - 1 would wrap to a huge unsigned value.
    const std::uint64_t page = info.page_count == 0 ? 0 : std::min(requested, info.page_count - 1);
    auto image = document->render_page(page, preview_max_width, preview_max_height);
    if (!image) return std::unexpected(DeskError(DeskError::Pdf{image.error()}));
    auto png = sorvane_zpl::encode_png_image(*image);
    if (!png) return std::unexpected(DeskError(DeskError::Image{png.error()}));
    std::string file_name = detail::last_component(info.path);
    if (file_name.empty() || !sorvane_core::is_valid_utf8(file_name)) file_name = "label.pdf";
    return PdfPreviewPayload{info.path, std::move(file_name), info.page_count, page, png_data_url(*png),
                             info.backend};
}

// The image counterpart of pdf_preview(): the image is resized only if preview_size() gives other
// dimensions, and is encoded as PNG whatever the source format. The payload reports one page,
// number 0, so the page asked for plays no part.
DeskResult<PdfPreviewPayload> image_preview(const fs::path& path) {
    auto image = sorvane_zpl::open_image(path);
    if (!image) return std::unexpected(DeskError(DeskError::Image{image.error()}));
    const auto [width, height] = detail::preview_size(image->width, image->height);
    if (width != image->width || height != image->height) *image = sorvane_zpl::resize_lanczos3(*image, width, height);
    auto png = sorvane_zpl::encode_png_image(*image);
    if (!png) return std::unexpected(DeskError(DeskError::Image{png.error()}));
    std::string file_name = detail::last_component(path.native());
    if (file_name.empty() || !sorvane_core::is_valid_utf8(file_name)) file_name = "label-image";
    return PdfPreviewPayload{sorvane_core::lossy_utf8(path.native()), std::move(file_name), 1, 0, png_data_url(*png),
                             "Image"};
}

// A document read from our copy of it (in the preview cache) fails under the name the user
// knows it by: the copy's path is ours, not theirs.
DeskError naming(DeskError error, const std::string& shown) {
    // An empty `shown` leaves the error as it is: choose_pdf() passes one when the preview read
    // the user's own file, whose path may stand. Of the other errors only the Pdf kind is
    // reworded.
    if (shown.empty()) return error;
    if (const auto* pdf = std::get_if<DeskError::Pdf>(&error.kind())) {
        return DeskError(DeskError::Pdf{pdf->inner.for_file(shown)});
    }
    return error;
}

DeskResult<std::vector<std::uint8_t>> read_whole_file(const fs::path& path) {
    auto text = sorvane_core::read_file(path, max_text_file_bytes);
    if (!text) return system_error(text.error(), path);
    return std::vector<std::uint8_t>(text->begin(), text->end());
}

}  // namespace

namespace detail {

std::uint64_t current_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives a negative count, which becomes 0 here; converted directly it
    // would be a huge unsigned stamp.
    return millis > 0 ? static_cast<std::uint64_t>(millis) : 0;
}

// Makes a name usable as part of one path component: slashes, spaces and non-ASCII characters turn
// into "_", so the result holds no folder separator. "My label.v2.pdf" gives "My_label.v2",
// "a/b.png" gives "a_b", and ".." gives "label".
std::string imported_stem(std::string_view name) {
    std::string safe;
    for (std::size_t pos = 0; pos < name.size();) {
        const char c = name[pos];
        const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.';
        if (kept) {
            safe += c;
            ++pos;
        } else {
            // One "_" per character, however many bytes it takes.
            sorvane_core::decode_lossy(name, pos);
            safe += '_';
        }
    }
    // The usual stem rule: "." and ".." name no file; a leading dot with no other dot is part
    // of the stem ("._x" stays whole); otherwise the text before the last dot.
    if (safe.empty() || safe == "." || safe == "..") return "label";
    const auto dot = safe.rfind('.');
    if (dot != std::string::npos && dot != 0) safe.resize(dot);
    // A name too long for the file system is cut rather than refused: the copy in the cache
    // only has to be told apart by the person, and the extension is added after.
    if (safe.size() > max_stem_bytes) safe.resize(max_stem_bytes);
    return safe;
}

DeskError system_error_of(int err, const fs::path& path) {
    return DeskError(DeskError::System{sorvane_core::read_error_text(err) + ": " + sorvane_core::lossy_utf8(path.native())});
}

// Looks at the file before a reader opens it; nullopt means the reader may go on. stat() follows
// symbolic links, so a link is judged by its target. Folders are let through to the reader like
// regular files.
std::optional<DeskError> unreadable_document(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        // A missing file is for the reader to report in its own words.
        if (errno == ENOENT) return std::nullopt;
        return system_error_of(errno, path);
    }
    // A FIFO would hang the reader, a device would never end.
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return system_error_of(ENODEV, path);
    return std::nullopt;
}

std::string imported_file_name(std::string_view name, std::string_view extension, std::uint64_t millis) {
    return imported_file_name(name, extension, millis, 0);
}

// Joins stamp, stem, clash number and extension: stamp 1700000000000, name "a b.pdf", extension
// ".pdf" and clash 2 give "1700000000000-a_b-2.pdf". Clash 0 adds no number. Leading dots are
// stripped, so callers may write the extension with or without one.
std::string imported_file_name(std::string_view name, std::string_view extension, std::uint64_t millis,
                               std::uint64_t clash) {
    while (extension.starts_with('.')) extension.remove_prefix(1);
    std::string file = std::to_string(millis) + "-" + imported_stem(name);
    if (clash > 0) file += "-" + std::to_string(clash);
    return file + "." + std::string(extension);
}

// Only proposes a path: the file isn't created and the name may be taken, which
// store_exclusively() deals with. The cache folder is created, though, so the caller can go
// straight on to opening the file.
DeskResult<fs::path> imported_document_path(std::string_view name, std::string_view extension, std::uint64_t millis) {
    auto dir = cache_dir();
    if (!dir) return std::unexpected(dir.error());
    if (auto made = sorvane_core::create_private_folders(*dir); !made) return system_error(made.error(), *dir);
    return *dir / imported_file_name(name, extension, millis);
}

// Decides by content, not by the name's extension, in this order: PDF signature, text holding an
// image data URL, raw image bytes. The name only supplies the stem. Content that is refused writes
// no file, since each branch calls store_exclusively() as its last step.
DeskResult<fs::path> materialize_imported_document(std::string_view name, Bytes bytes, std::uint64_t millis) {
    if (bytes.size() > 3 && std::memcmp(bytes.data(), "%PDF", 4) == 0) {
        return store_exclusively(name, "pdf", millis, bytes);
    }

    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (sorvane_core::is_valid_utf8(text)) {
        const std::string_view url = sorvane_core::trim_unicode(text);
        // The prefix is matched without regard to case on the first 11 characters, the length of
        // "data:image/". substr() clips shorter text, so an empty file simply doesn't match.
        if (sorvane_core::ascii_lower(url.substr(0, 11)) == "data:image/") {
            const auto comma = url.find(',');
            if (comma == std::string_view::npos) return std::unexpected(DeskError(DeskError::DataUrlMissingPayload{}));
            // Only the header before the comma is searched, so the payload can't supply the
            // marker. A URL whose payload is percent-encoded lacks it and is refused.
            if (sorvane_core::ascii_lower(url.substr(0, comma)).find(";base64") == std::string::npos) {
                return std::unexpected(DeskError(DeskError::DataUrlNotBase64{}));
            }
            auto decoded = sorvane_core::base64_decode(sorvane_core::trim_unicode(url.substr(comma + 1)));
            if (!decoded) return std::unexpected(DeskError(DeskError::DataUrlBadPayload{}));
            // The content decides the extension, whatever the header claims.
            const auto format = sorvane_zpl::detect_image_format(*decoded);
            if (!format) {
                return std::unexpected(
                    DeskError(DeskError::Image{sorvane_zpl::ImageError("The image format could not be determined.")}));
            }
            // Decoding is a trial here: the pixels are dropped and the encoded bytes are stored.
            // Without it, a damaged image with a good signature would be kept in the cache and
            // fail only at the preview.
            if (auto image = sorvane_zpl::decode_image(*decoded, *format); !image) {
                return std::unexpected(DeskError(DeskError::Image{image.error()}));
            }
            return store_exclusively(name, extension_of(*format), millis, *decoded);
        }
    }

    const auto format = sorvane_zpl::detect_image_format(bytes);
    if (!format) return std::unexpected(DeskError(DeskError::UnsupportedContent{}));
    if (auto image = sorvane_zpl::decode_image(bytes, *format); !image) {
        return std::unexpected(DeskError(DeskError::Image{image.error()}));
    }
    return store_exclusively(name, extension_of(*format), millis, bytes);
}

// Fits the size into the preview box with its proportions kept; what already fits is not enlarged.
// The smaller ratio wins: an image twice too wide and four times too high is scaled by 0.25.
std::pair<std::uint32_t, std::uint32_t> preview_size(std::uint32_t width, std::uint32_t height) {
    if (width <= preview_max_width && height <= preview_max_height) return {width, height};
    const double ratio = std::min(double(preview_max_width) / width, double(preview_max_height) / height);
    const auto side = [ratio](std::uint32_t n) {
        // Rounding could take the thin side of a very long image to 0, which is no image size, so
        // each side is at least 1.
        return static_cast<std::uint32_t>(std::max(1.0, std::round(double(n) * ratio)));
    };
    return {side(width), side(height)};
}

// The name at the end of a path, or empty if there is none: "/a/b.pdf", "/a/b.pdf/" and
// "/a/b.pdf/." give "b.pdf", while "/", "/a/.." and "." give an empty string. The callers here put
// a fixed name in place of an empty one.
std::string last_component(const std::string& path) {
    std::string_view rest = path;
    for (;;) {
        while (rest.size() > 1 && rest.ends_with('/')) rest.remove_suffix(1);
        // Stripping one "/." can uncover another slash, hence the loop: "/a/b/./" becomes "/a/b/."
        // and then "/a/b".
        if (rest.size() > 2 && rest.ends_with("/.")) {
            rest.remove_suffix(2);
            continue;
        }
        break;
    }
    const auto slash = rest.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (last == "." || last == ".." || last == "/") return {};
    return std::string(last);
}

}  // namespace detail

DeskResult<fs::path> cache_dir() {
    auto folder = sorvane_core::cache_folder();
    if (!folder) return std::unexpected(DeskError(DeskError::HomeNotSet{}));
    return std::move(*folder);
}

DeskResult<fs::path> imported_document_path(std::string_view name, std::string_view extension) {
    return detail::imported_document_path(name, extension, detail::current_millis());
}

DeskResult<fs::path> materialize_imported_document(std::string_view name, Bytes bytes) {
    return detail::materialize_imported_document(name, bytes, detail::current_millis());
}

// The extension chooses the reader: "pdf" goes to the PDF side, and any other file is tried as an
// image. Stored copies fit in, because materialize_imported_document() gives them an extension by
// content. unreadable_document() must run first, before a reader opens the path.
DeskResult<PdfPreviewPayload> load_document_preview_for_page(const fs::path& path, std::uint64_t page_index) {
    if (auto problem = detail::unreadable_document(path)) return std::unexpected(std::move(*problem));
    if (lower_extension(path) == "pdf") return pdf_preview(path, page_index);
    return image_preview(path);
}

std::vector<FileFilter> open_dialog_filters() {
    return {
        {"Label files", {"pdf", "gif", "png", "jpg", "jpeg", "tif", "tiff", "txt"}},
        {"PDF", {"pdf"}},
        {"Images", {"gif", "png", "jpg", "jpeg", "tif", "tiff"}},
        {"Text data URL", {"txt"}},
    };
}

// Previews the first page of the file picked in the dialog. An app without choose_file is treated
// like a cancelled dialog. A .txt file is first stored in the cache as the document it holds, and
// that copy is previewed; other choices are read in place.
CommandResult<std::optional<PdfPreviewPayload>> choose_pdf(const AppHandle& app) {
    const std::optional<fs::path> chosen = app.choose_file ? app.choose_file() : std::nullopt;
    if (!chosen) return std::optional<PdfPreviewPayload>();
    const std::string ext = lower_extension(*chosen);
    fs::path document = *chosen;
    std::string shown;  // set when the preview reads a copy
    if (ext == "txt") {
        const auto bytes = read_whole_file(*chosen);
        if (!bytes) return std::unexpected(error_to_string(bytes.error()));
        std::string name = detail::last_component(chosen->native());
        if (name.empty() || !sorvane_core::is_valid_utf8(name)) name = "label.txt";
        auto stored = materialize_imported_document(name, *bytes);
        if (!stored) return std::unexpected(error_to_string(stored.error()));
        document = *stored;
        shown = sorvane_core::lossy_utf8(chosen->native());
    } else if (ext != "pdf" && ext != "png" && ext != "jpg" && ext != "jpeg" && ext != "gif" && ext != "tif" &&
               ext != "tiff") {
        return std::unexpected(error_to_string(DeskError(DeskError::UnsupportedChoice{})));
    }
    auto preview = load_document_preview_for_page(document, 0);
    if (!preview) return std::unexpected(error_to_string(naming(preview.error(), shown)));
    return std::optional<PdfPreviewPayload>(std::move(*preview));
}

// Dropped bytes come without a path, so they are decoded, stored in the cache and previewed from
// the copy. Each step ends the import with its own message; for the last one naming() puts
// `filename` in place of the copy's path.
CommandResult<PdfPreviewPayload> import_pdf_data(const std::string& filename, const std::string& data_base64) {
    const auto bytes = sorvane_core::base64_decode(data_base64);
    if (!bytes) return std::unexpected(error_to_string(DeskError(DeskError::Base64{bytes.error()})));
    const auto stored = materialize_imported_document(filename, *bytes);
    if (!stored) return std::unexpected(error_to_string(stored.error()));
    auto preview = load_document_preview_for_page(*stored, 0);
    if (!preview) return std::unexpected(error_to_string(naming(preview.error(), filename)));
    return std::move(*preview);
}

// Reads the document anew on each call: no opened file is kept between pages. Whitespace around
// the path is dropped; page_index counts from 0, and pdf_preview() brings it into range.
CommandResult<PdfPreviewPayload> render_pdf_page(const std::string& path, std::uint64_t page_index) {
    auto preview = load_document_preview_for_page(std::string(sorvane_core::trim_unicode(path)), page_index);
    if (!preview) return std::unexpected(error_to_string(preview.error()));
    return std::move(*preview);
}

}  // namespace sorvane_desk_lib
