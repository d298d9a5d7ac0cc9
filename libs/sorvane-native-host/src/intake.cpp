/*
 * Turns a JSON request into a document on disk, a print configuration and a page choice. A path
 * with an accepted ending is used in place, while a TXT file or a base64 payload goes through
 * document_data_from_bytes, which judges the type by content, and then through store, which writes
 * a temporary copy. Image pixels decoded on that way travel along in the IntakeDocument, so a
 * later stage need not decode them again. Document intake reports faults as error text; the
 * configuration and page readers never do, since an absent or mistyped member just leaves a
 * default. No state is kept between calls.
 */
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "sorvane/base64.hpp"
#include "sorvane/home.hpp"
#include "sorvane/native_host.hpp"
#include "sorvane/settings.hpp"
#include "sorvane/text.hpp"

namespace sorvane_native_host {

namespace {

namespace fs = std::filesystem;

// Far above any real label's data URL, far below what would exhaust memory.
constexpr std::size_t max_text_document_bytes = std::size_t(64) << 20;

// Follows "Unsupported ." and the ending, so it has to begin with a space.
const char* const unsupported_tail = " file. Use PDF, GIF, PNG, JPG, TIFF, or TXT containing data:image base64.";

// The ending without its dot: "Scan.PDF" gives "pdf" and "a.tar.gz" gives "gz". A name with no
// ending, or a hidden file called just ".pdf", gives an empty string, so substr(1) is never
// reached without a dot to skip.
std::string lower_extension(const fs::path& path) {
    const std::string ext = path.filename().extension().string();
    return ext.empty() ? std::string() : sorvane_core::ascii_lower(ext.substr(1));
}

// Moves the pixels out of data, so the caller's copy has none afterwards. The suffix matters
// beyond looks: print_command later tells a PDF from an image by the ending of this path. On an
// early return temp is dropped, and the partly written file goes with it.
IntakeResult store(DocumentData& data, std::string shown) {
    auto temp = sorvane_core::TempFile::create(".tmp", data.suffix);
    if (!temp) return std::unexpected(std::string(std::strerror(temp.error())));
    if (auto written = sorvane_core::write_all(temp->fd(), data.bytes); !written) {
        return std::unexpected(std::string(std::strerror(written.error())) + ": " + temp->path().string());
    }
    // A failed finish counts like a failed write, so a path is handed out only after both have
    // succeeded.
    if (auto closed = temp->finish(); !closed) {
        return std::unexpected(std::string(std::strerror(closed.error())) + ": " + temp->path().string());
    }
    IntakeDocument doc;
    // The path is copied before temp is moved into the document; afterwards temp must no longer be
    // asked for it.
    doc.path = temp->path();
    doc.temporary = std::move(*temp);
    doc.image = std::move(data.image);
    doc.shown = std::move(shown);
    return doc;
}

// The JSON parser stores 5 as unsigned, -5 as signed and 5.0 as floating point, so only the first
// passes. A number sent as the string "5" fails too.
bool is_non_negative_integer(const json& value) { return value.is_number_unsigned(); }

}  // namespace

fs::path home_dir() { return sorvane_core::home_utf8_or_dot(); }

// With a home of /home/u, "~/a.pdf" becomes /home/u/a.pdf. "~bob/a.pdf" is left as it stands,
// because only a tilde alone or directly before a slash is expanded.
fs::path expanded_path(std::string_view text) {
    if (text == "~") return home_dir();
    if (text.starts_with("~/")) return home_dir() / std::string(text.substr(2));
    return fs::path(std::string(text));
}

// Judges a path by its kind and ending without reading the content. stat follows symbolic links,
// so a link is judged by the kind of its target but by the ending of its own name.
std::expected<void, std::string> ensure_document_path(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::unexpected(sorvane_core::read_error_text(errno) + ": " + sorvane_core::lossy_utf8(path.string()));
    }
    // A FIFO would hang the reader, a device would never end; the TXT road says the same.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        return std::unexpected(sorvane_core::read_error_text(ENODEV) + ": " + sorvane_core::lossy_utf8(path.string()));
    }
    // TXT is absent from the list although the message mentions it: document_by_path takes that
    // ending aside before calling here.
    const std::string ext = lower_extension(path);
    static const std::array<const char*, 7> accepted = {"pdf", "png", "jpg", "jpeg", "gif", "tif", "tiff"};
    if (sorvane_core::is_valid_utf8(ext)) {
        for (const char* a : accepted)
            if (ext == a) return {};
    }
    return std::unexpected(std::string("Choose a PDF, GIF, PNG, JPG, TIFF, or TXT data URL file."));
}

// The suffix comes from the detected format, never from a name, and has one spelling per format:
// JPEG data gives ".jpg" even if the user's file ended in ".jpeg".
std::optional<std::string> image_suffix_from_bytes(const std::vector<std::uint8_t>& bytes) {
    const auto format = sorvane_zpl::detect_image_format(bytes);
    if (!format) return std::nullopt;
    switch (*format) {
        case sorvane_zpl::ImageFormat::Png: return ".png";
        case sorvane_zpl::ImageFormat::Jpeg: return ".jpg";
        case sorvane_zpl::ImageFormat::Gif: return ".gif";
        case sorvane_zpl::ImageFormat::Tiff: return ".tiff";
    }
    return std::nullopt;
}

// Splits at the first comma. "data:image/png;base64,AAAA" has the header "data:image/png;base64",
// the media type "image/png" and the payload "AAAA". Whether the bytes really are an image is left
// to the caller.
std::expected<DecodedImageData, std::string> decode_image_data_url(std::string_view text) {
    const auto comma = text.find(',');
    if (comma == std::string_view::npos) {
        return std::unexpected(std::string("The TXT image data URL is missing its base64 payload."));
    }
    const std::string_view header = text.substr(0, comma);
    if (sorvane_core::ascii_lower(header).find(";base64") == std::string::npos) {
        return std::unexpected(std::string("The TXT image data URL must be base64 encoded."));
    }
    std::string_view media_type = header;
    if (media_type.starts_with("data:")) media_type.remove_prefix(5);
    // The header is known to hold a semicolon here, since ";base64" was found in it, so parameters
    // after the type are cut off.
    media_type = media_type.substr(0, media_type.find(';'));
    auto bytes = sorvane_core::base64_decode(sorvane_core::trim_unicode(text.substr(comma + 1)));
    if (!bytes) return std::unexpected(std::string("The TXT image payload is not valid base64."));
    return DecodedImageData{std::string(media_type), std::move(*bytes)};
}

// Tries the PDF signature first, then a data URL in text, then raw image bytes; the first match
// decides, and its failure is final. The name has no say in the type and serves only the last
// error message.
std::expected<DocumentData, std::string> document_data_from_bytes(std::string_view name,
                                                                  std::vector<std::uint8_t> bytes) {
    if (bytes.size() >= 4 && std::memcmp(bytes.data(), "%PDF", 4) == 0) {
        return DocumentData{std::move(bytes), ".pdf", std::nullopt};
    }

    // A view into bytes, not a copy. It stays usable only until bytes is moved away, which on this
    // road happens after the last use of the view.
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Most binary pictures drop out here; a PNG, for one, starts with byte 0x89, which cannot
    // begin a UTF-8 character. They go on to the raw image test below.
    if (sorvane_core::is_valid_utf8(text)) {
        const std::string_view trimmed = sorvane_core::trim_unicode(text);
        if (!trimmed.empty() && sorvane_core::ascii_lower(trimmed).starts_with("data:image/")) {
            auto decoded = decode_image_data_url(trimmed);
            if (!decoded) return std::unexpected(decoded.error());
            // The decoded bytes outrank the stated media type: a URL that says image/png but
            // carries JPEG data is stored as ".jpg".
            const auto format = sorvane_zpl::detect_image_format(decoded->bytes);
            if (!format) return std::unexpected(std::string("The image format could not be determined."));
            // Decoding proves the bytes make an image; the conversion takes the pixels.
            auto image = sorvane_zpl::decode_image_with_resolution(decoded->bytes, *format);
            if (!image) return std::unexpected(image.error().message());
            auto suffix = image_suffix_from_bytes(decoded->bytes);
            if (!suffix) {
                const std::string media = sorvane_core::ascii_lower(sorvane_core::trim_unicode(decoded->media_type));
                if (media == "image/jpeg" || media == "image/jpg") suffix = ".jpg";
                else if (media == "image/gif") suffix = ".gif";
                else if (media == "image/tiff" || media == "image/tif") suffix = ".tiff";
                else suffix = ".png";
            }
            return DocumentData{std::move(decoded->bytes), *suffix, std::move(*image)};
        }
    }

    // The pixels are decoded from bytes before bytes is moved into the result, so that order must
    // stay.
    if (const auto suffix = image_suffix_from_bytes(bytes)) {
        auto image = sorvane_zpl::decode_image_with_resolution(bytes, *sorvane_zpl::detect_image_format(bytes));
        if (!image) return std::unexpected(image.error().message());
        return DocumentData{std::move(bytes), *suffix, std::move(*image)};
    }
    // For "notes.docx" the message starts "Unsupported .docx file."; without a usable ending it
    // reads "Unsupported .file file."
    const fs::path file = fs::path(std::string(name)).filename();
    const std::string ext = file.extension().string();
    std::string shown = ext.empty() ? "file" : ext.substr(1);
    if (!sorvane_core::is_valid_utf8(shown)) shown = "file";
    return std::unexpected("Unsupported ." + shown + unsupported_tail);
}

// A non-object request, an absent member, a wrong type and a blank string all give the same
// caller-supplied message. Trimming serves the test alone, so a path with a leading space reaches
// the file system with that space.
std::expected<std::string, std::string> required_str(const json& request, const char* key, const char* message) {
    if (request.is_object()) {
        const auto it = request.find(key);
        if (it != request.end() && it->is_string()) {
            const auto& text = it->get_ref<const std::string&>();
            if (!sorvane_core::trim_unicode(text).empty()) return text;
        }
    }
    return std::unexpected(std::string(message));
}

// A TXT file is read and its content stored as a new temporary document; other accepted files are
// neither read nor copied here.
IntakeResult document_by_path(const json& request, const char* missing_message) {
    const auto text = required_str(request, "path", missing_message);
    if (!text) return std::unexpected(text.error());
    const fs::path path = expanded_path(*text);
    // Must come before ensure_document_path, which would refuse the "txt" ending.
    if (lower_extension(path) == "txt") {
        const auto content = sorvane_core::read_file(path, max_text_document_bytes);
        if (!content) {
            return std::unexpected(sorvane_core::read_error_text(content.error()) + ": " +
                                   sorvane_core::lossy_utf8(path.string()));
        }
        std::string name = path.filename().string();
        if (!sorvane_core::is_valid_utf8(name)) name = "label.txt";
        auto data = document_data_from_bytes(name, std::vector<std::uint8_t>(content->begin(), content->end()));
        if (!data) return std::unexpected(data.error());
        // The user's own path is passed as the shown name, so messages need not mention the
        // temporary copy.
        return store(*data, sorvane_core::lossy_utf8(path.string()));
    }
    if (auto ok = ensure_document_path(path); !ok) return std::unexpected(ok.error());
    // No temporary and no pixels: the file stays the user's, nothing deletes it, and the job stage
    // has to open it itself.
    return IntakeDocument{path, std::nullopt, std::nullopt, sorvane_core::lossy_utf8(path.string())};
}

IntakeResult document_by_payload(const json& request) {
    // The text's copy goes before the picture is decoded.
    auto bytes = [&]() -> std::expected<std::vector<std::uint8_t>, std::string> {
        const auto text = required_str(request, "dataBase64", "The selected file payload is missing.");
        if (!text) return std::unexpected(text.error());
        return sorvane_core::base64_decode(*text);
    }();
    if (!bytes) return std::unexpected(bytes.error());
    // find is reached only for an object, because required_str has already refused every other
    // kind of request.
    const auto filename = request.find("filename");
    const std::string name = filename != request.end() && filename->is_string() ? filename->get<std::string>() : "label.pdf";
    auto data = document_data_from_bytes(name, std::move(*bytes));
    if (!data) return std::unexpected(data.error());
    return store(*data, name);
}

// Starts from PrintConfig's own defaults and overwrites only members of the right type, so "dpi":
// "300" as a string changes nothing.
sorvane_job::PrintConfig print_config_from_request(const json& request) {
    sorvane_job::PrintConfig config;
    if (!request.is_object()) return config;
    const auto member = [&](const char* key) -> const json* {
        const auto it = request.find(key);
        return it == request.end() ? nullptr : &*it;
    };
    const auto text = [&](const char* key, std::string& field) {
        if (const json* v = member(key); v && v->is_string()) field = v->get<std::string>();
    };
    const auto number = [&](const char* key) -> std::optional<std::uint64_t> {
        const json* v = member(key);
        if (v && is_non_negative_integer(*v)) return v->get<std::uint64_t>();
        return std::nullopt;
    };
    // The label has to be read before the unit test below, which works on config.label. The
    // lowered, trimmed copy serves that test only, and a size that typed_label_size cannot convert
    // stays as sent.
    text("label", config.label);
    // A size in millimetres or centimetres reaches the converter in inches, as everywhere.
    if (const std::string unit = sorvane_core::ascii_lower(sorvane_core::trim_unicode(config.label));
        unit.ends_with("mm") || unit.ends_with("cm")) {
        if (auto inches = sorvane_core::typed_label_size(config.label)) config.label = std::move(*inches);
    }
    if (const auto v = number("dpi")) config.dpi = static_cast<std::uint32_t>(*v);
    // Clamped while still 64 bits wide: 300 becomes 255, whereas a bare cast would turn 256 into
    // 0.
    if (const auto v = number("threshold")) config.threshold = static_cast<std::uint8_t>(std::min<std::uint64_t>(*v, 255));
    text("fit", config.fit);
    text("rotate", config.rotate);
    if (const json* v = member("cropContent"); v && v->is_boolean()) config.crop_content = v->get<bool>();
    if (const auto v = number("darkness")) config.darkness = sorvane_zpl::printer_darkness(static_cast<std::uint8_t>(std::min<std::uint64_t>(*v, 255)));
    // Keeps speed within 1 to 14: 0 becomes 1 and 20 becomes 14.
    if (const auto v = number("speed")) config.speed = static_cast<std::uint8_t>(*v == 0 ? 1 : std::min<std::uint64_t>(*v, 14));
    text("compression", config.compression);
    text("dither", config.dither);
    text("mediaSense", config.media_sense);
    return config;
}

// An absent or non-string pageMode means all pages. A mode other than "all" and "current" is taken
// as a range, and a range without a usable pageRange falls back to page 1.
sorvane_job::PageSelection page_selection_from_request(const json& request) {
    using sorvane_job::PageSelection;
    const auto mode = request.is_object() ? request.find("pageMode") : request.end();
    if (!request.is_object() || mode == request.end() || !mode->is_string() || *mode == "all") {
        return {PageSelection::All{}};
    }
    if (*mode == "current") {
        const auto page = request.find("page");
        // The page number is passed on as sent, counted from 1, unlike the index that
        // preview_page_from_request returns.
        return {PageSelection::Current{page != request.end() && is_non_negative_integer(*page) ? page->get<std::uint64_t>() : 1}};
    }
    const auto range = request.find("pageRange");
    return {PageSelection::Range{range != request.end() && range->is_string() ? range->get<std::string>() : "1"}};
}

// Turns the request's page, counted from 1, into an index counted from 0: page 3 gives 2. Page 0
// is caught first, since subtracting from an unsigned zero would wrap to a huge index.
std::uint64_t preview_page_from_request(const json& request) {
    if (!request.is_object()) return 0;
    const auto page = request.find("page");
    if (page == request.end() || !is_non_negative_integer(*page)) return 0;
    const auto n = page->get<std::uint64_t>();
    return n == 0 ? 0 : n - 1;
}

}  // namespace sorvane_native_host
