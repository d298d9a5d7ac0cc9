// The converter: the printer application started again by its own server, once per document,
// to turn it into labels under the guards the CUPS filter has. A hostile document then costs
// its own job (out of memory, a page that never ends, an abort inside Poppler) and never the
// server that every printer shares.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "converter.hpp"
#include "filter.hpp"
#include "sorvane/files.hpp"
#include "sorvane/image_codecs.hpp"
#include "sorvane/program.hpp"
#include "sorvane/zpl.hpp"

namespace sorvane_printer_app {

namespace {

// A picture bigger than this is no label; it is refused before it is read.
constexpr std::size_t max_image_file_bytes = std::size_t(256) << 20;

// The server reads the last "ERROR:" line as the job's message.
int fail(int err_fd, const std::string& message) {
    (void)sorvane_core::write_all(err_fd, "ERROR: " + message + "\n");
    return 1;
}

// A PNG or JPEG is the one label the desktop window and the browser print for a picture,
// repeated for each copy. The page clock covers its decoding as it covers a PDF page.
std::expected<void, std::string> convert_picture(const std::vector<std::string>& job) {
    const auto config = sorvane_filter::config_from_options(sorvane_filter::parse_job_options(job[5]));
    const std::uint32_t copies = sorvane_filter::read_copies(job[4]);
    const auto bytes = sorvane_core::read_all(STDIN_FILENO, max_image_file_bytes);
    if (!bytes) {
        if (bytes.error() == ENOMEM) throw std::bad_alloc();
        return std::unexpected("Could not read the picture: " + sorvane_core::read_error_text(bytes.error()));
    }
    std::string label;
    {
        const sorvane_core::PageBeingDrawn page(1);
        const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
        const auto format = sorvane_zpl::detect_image_format(data);
        if (!format) return std::unexpected(std::string("The document is not a picture this printer reads."));
        auto decoded = sorvane_zpl::decode_image_with_resolution(data, *format);
        if (!decoded) return std::unexpected(decoded.error().message());
        auto prepared = sorvane_job::prepare_decoded_image_print_job(std::move(*decoded), config);
        if (!prepared) return std::unexpected(prepared.error().message());
        label = std::move(prepared->zpl);
    }
    for (std::uint32_t copy = 0; copy < copies; ++copy) {
        if (auto written = sorvane_core::write_all(STDOUT_FILENO, label); !written)
            return std::unexpected(std::string(std::strerror(written.error())));
    }
    return {};
}

}  // namespace

std::string converter_options(const sorvane_job::PrintConfig& config, std::optional<std::pair<int, int>> pages) {
    std::string text;
    // The filter splits its options at white space and at "=": a client's word holding either
    // (a vendor setting PAPPL passes on unchecked) must not become another option.
    const auto add = [&](const char* key, const std::string& value) {
        const bool plain = !value.empty() && std::ranges::all_of(value, [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
        });
        if (!plain) return;
        if (!text.empty()) text += ' ';
        text += std::string(key) + "=" + value;
    };
    add("svLabel", config.label);
    add("svPrinterDpi", std::to_string(config.dpi));
    add("svThresh", std::to_string(config.threshold));
    add("svTemp", std::to_string(config.darkness));
    add("svSpeed", std::to_string(config.speed));
    add("svCompression", config.compression);
    add("svDither", config.dither);
    add("svMedia", config.media_sense);
    add("svFit", config.fit);
    if (pages) add("page-ranges", std::to_string(pages->first) + "-" + std::to_string(pages->second));
    return text;
}

std::vector<std::string> converter_arguments(DocumentKind kind, unsigned page_seconds, int job_id,
                                             const std::string& title, int copies, const std::string& options) {
    return {app_name,
            convert_argument,
            kind == DocumentKind::Pdf ? "pdf" : "picture",
            std::to_string(page_seconds),
            std::to_string(job_id),
            title,
            std::to_string(copies < 1 ? 1 : copies),
            options};
}

int run_converter(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    unsigned page_seconds = default_page_seconds;
    if (args.size() > 3) {
        const std::string& text = args[3];
        (void)std::from_chars(text.data(), text.data() + text.size(), page_seconds);
    }
    const int err_fd = sorvane_core::guard_program({
        // The server stops a cancelled job's converter with SIGTERM: its copy of the document
        // goes first.
        .remove_temp_files_on_signals = true,
        // Only the converter's own "ERROR:" line reaches the server, which makes it the job's
        // message; what the PDF and image libraries print on their own is not for the user.
        .quiet_library_stderr = true,
        .memory_mib = sorvane_core::default_memory_limit_mib,
        .page_seconds = page_seconds,
        .answer_out_of_memory_on_abort = true,
        .answer = sorvane_core::GuardAnswer::ErrorLine,
    });
    if (args.size() != 8) return fail(err_fd, "The converter was started without its job.");
    try {
        // The CUPS filter's own arguments (job-id user title copies options), the document on
        // standard input: the converter never learns where the server keeps it.
        const std::vector<std::string> job = {args[0], args[4], "", args[5], args[6], args[7]};
        if (args[2] == "picture") {
            const auto done = convert_picture(job);
            return done ? 0 : fail(err_fd, done.error());
        }
        sorvane_filter::JobEnvironment environment;
        // Decided after guard_program has set the memory cap that bounds it.
        environment.overlap_pages = sorvane_filter::room_to_overlap_pages();
        // The server asks the printer for its state itself; the labels go out alone.
        environment.back_channel = -1;
        const auto done = sorvane_filter::run_filter(job, STDIN_FILENO, STDOUT_FILENO, environment);
        return done ? 0 : fail(err_fd, done.error());
    } catch (const std::bad_alloc&) {
        return fail(err_fd, "Out of memory.");
    } catch (const std::length_error&) {
        return fail(err_fd, "Out of memory.");
    } catch (const std::exception& e) {
        return fail(err_fd, e.what());
    }
}

}  // namespace sorvane_printer_app
