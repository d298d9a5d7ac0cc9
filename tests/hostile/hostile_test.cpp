// The programs against what an attacker or an unlucky user hands them: closed standard
// descriptors, tight memory, FIFOs and devices where files belong, linked settings, cut image
// data. Every case must end in one clear answer, with nothing left in TMPDIR.

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <zlib.h>

#include "sorvane/base64.hpp"
#include "sorvane/files.hpp"
#include "sorvane/image_codecs.hpp"
#include "sorvane/program.hpp"
#include "sorvane_test/jpeg_writer.hpp"
#include "sorvane_test/pdf_writer.hpp"
#include "sorvane_test/run_program.hpp"
#include "sorvane_test/temp_dir.hpp"
#include "sorvane_test/zpl_decoder.hpp"
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::string filter_path = SORVANE_FILTER_PATH;
const std::string desk_path = SORVANE_DESK_PATH;
const fs::path fixtures = SORVANE_FIXTURES_DIR;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool under_asan = true;
#else
constexpr bool under_asan = false;
#endif

std::string frame(const std::string& body) {
    const auto length = static_cast<std::uint32_t>(body.size());
    std::string out(4, '\0');
    std::memcpy(out.data(), &length, 4);
    return out + body;
}

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// A grey JPEG of noise (so its scan data is long) with a dark square in the middle.
std::string make_jpeg(int width, int height) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 1;
    cinfo.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 90, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    std::mt19937 random(7);
    std::vector<JSAMPLE> row(static_cast<std::size_t>(width));
    while (cinfo.next_scanline < cinfo.image_height) {
        const int y = static_cast<int>(cinfo.next_scanline);
        for (int x = 0; x < width; ++x) {
            const bool square = x > width / 4 && x < 3 * width / 4 && y > height / 4 && y < 3 * height / 4;
            row[static_cast<std::size_t>(x)] = static_cast<JSAMPLE>(square ? random() % 40 : 200 + random() % 56);
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::string out(reinterpret_cast<const char*>(buffer), size);
    std::free(buffer);
    return out;
}

// The file cut halfway through its scan data; `end_marker` then closes it with an end-of-image
// marker, as a copy that stopped early and was "repaired" does.
std::string cut_jpeg(const std::string& jpeg, bool end_marker) {
    const auto scan = jpeg.find("\xFF\xDA");
    const std::size_t middle = scan + (jpeg.size() - scan) / 2;
    std::string cut = jpeg.substr(0, middle);
    // A cut must not leave half a marker behind.
    while (!cut.empty() && static_cast<unsigned char>(cut.back()) == 0xFF) cut.pop_back();
    if (end_marker) cut += "\xFF\xD9";
    return cut;
}

// A 4x6 page showing one 320 x 240 grey image XObject whose stream data is `data`, encoded with
// `filter`; `trailer_extra` goes into the trailer dictionary.
std::string image_pdf(const std::string& filter, const std::string& data, const std::string& trailer_extra = {}) {
    const std::string content = "q 200 0 0 150 44 141 cm /Im1 Do Q";
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 288 432] /Resources << /XObject << /Im1 5 0 R >> >> "
        "/Contents 4 0 R >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
        "<< /Type /XObject /Subtype /Image /Width 320 /Height 240 /ColorSpace /DeviceGray /BitsPerComponent 8 "
        "/Filter /" + filter + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream",
    };
    return sorvane_test::pdf_from_objects(objects, trailer_extra);
}

// The same picture as make_jpeg's, deflated.
std::string flate_image() {
    std::string pixels(320 * 240, '\xF0');
    for (std::size_t y = 60; y < 180; ++y) {
        for (std::size_t x = 80; x < 240; ++x) pixels[y * 320 + x] = static_cast<char>((x * 7 + y * 3) % 40);
    }
    uLongf size = compressBound(static_cast<uLong>(pixels.size()));
    std::string out(size, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(pixels.data()),
             static_cast<uLong>(pixels.size()));
    out.resize(size);
    return out;
}

class Hostile : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.ok() && home_.ok() && work_.ok() && tools_.ok());
    }
    void TearDown() override { EXPECT_TRUE(fs::is_empty(tmp_.path())) << "temporary files left behind"; }

    // `shell` runs before the program in the same shell: ulimit, redirections.
    sorvane_test::ProgramRun run(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& input = {}, const std::string& shell = {},
                                 std::map<std::string, std::string> env = {}) {
        std::vector<std::string> argv = {"/bin/sh", "-c", shell + "\nexec \"$0\" \"$@\"" + redirect_, program};
        argv.insert(argv.end(), args.begin(), args.end());
        sorvane_test::RunOptions options;
        options.input = input;
        options.env = {{"HOME", home_.path().string()}, {"TMPDIR", tmp_.path().string()},
                       {"PATH", tools_.path().string()}, {"XDG_CONFIG_HOME", ""}, {"XDG_STATE_HOME", ""},
                       {"XDG_CACHE_HOME", ""}};
        for (auto& [k, v] : env) options.env[k] = v;
        return sorvane_test::run_program(argv, options);
    }
    sorvane_test::ProgramRun filter(const std::vector<std::string>& job_tail, const std::string& input = {},
                                    const std::string& shell = {}, std::map<std::string, std::string> env = {}) {
        std::vector<std::string> args = {"7", "user", "title", "1"};
        args.insert(args.end(), job_tail.begin(), job_tail.end());
        return run(filter_path, args, input, shell, std::move(env));
    }
    sorvane_test::ProgramRun host(const json& request, const std::string& shell = {},
                                  std::map<std::string, std::string> env = {}) {
        return run(desk_path, {"--native-host"}, frame(request.dump()), shell, std::move(env));
    }
    static json reply_of(const sorvane_test::ProgramRun& r) {
        if (r.out.size() < 4) return json();
        return json::parse(r.out.substr(4), nullptr, false);
    }
    fs::path settings_file() const { return home_.path() / ".config" / "sorvane" / "settings.json"; }

    std::string redirect_;
    sorvane_test::TempDir tmp_{"sorvane-hostile-tmp"};
    sorvane_test::TempDir home_{"sorvane-hostile-home"};
    sorvane_test::TempDir work_{"sorvane-hostile-work"};
    sorvane_test::TempDir tools_{"sorvane-hostile-path"};
};

const std::string sample_pdf = sorvane_test::make_pdf({{288, 432, 0, {{20, 20, 100, 100}}}});

// A preview's refusal: the helper itself ran.
json error_reply(const std::string& text) { return json{{"ok", false}, {"helperOk", true}, {"error", text}}; }

}  // namespace

// A closed standard descriptor must not be taken by a file the program opens itself (the job
// copy would swallow the labels and success would be reported).
TEST_F(Hostile, ClosedStandardDescriptors) {
    struct Case {
        const char* name;
        const char* redirect;
        int status;
        const char* err;
        bool labels;
    };
    const Case cases[] = {
        {"stdout closed", " >&-", 1, "ERROR: Bad file descriptor\n", false},
        {"stdin closed", " <&-", 1, "ERROR: Could not read PDF from stdin: Bad file descriptor\n", false},
        {"stderr closed", " 2>&-", 0, "", true},
        {"all open", "", 0, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        redirect_ = c.redirect;
        const auto r = filter({""}, sample_pdf);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        std::string why;
        EXPECT_EQ(sorvane_test::decode_zpl_payload(r.out, &why).size(), c.labels ? 1u : 0u) << why;
        EXPECT_TRUE(fs::is_empty(tmp_.path()));
    }
}

// Out of memory is one ERROR line and status 1, never an abort that leaves the job copy.
TEST_F(Hostile, FilterOutOfMemory) {
    if (under_asan) GTEST_SKIP() << "ASan reserves terabytes of address space at start, so it cannot run under ulimit -v";
    struct Case {
        const char* name;
        const char* limit;
        std::string input;
        std::string options;
    };
    std::string huge = sample_pdf;
    huge.resize(100u << 20, ' ');
    const Case cases[] = {
        {"100 MB on standard input", "ulimit -v 150000", huge, ""},
        {"49 x 49 inch label", "ulimit -v 300000", sample_pdf, "svLabel=49x49"},
        // The program's own cap, lowered through the environment as a user would raise it.
        {"49 x 49 inch label under the program's own cap", "export SORVANE_MEMORY_LIMIT_MB=300", sample_pdf,
         "svLabel=49x49"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = filter({c.options}, c.input, c.limit);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.starts_with("ERROR: ")) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(r.err.ends_with("\n"));
        EXPECT_TRUE(fs::is_empty(tmp_.path()));
    }
}

// A page that renders without end (a tiling pattern with a step of 2e-5 pt: billions of
// cells) is stopped after the page time bound, with an answer naming the page. The bound is
// lowered to two seconds here through the environment, as a user would raise it.
TEST_F(Hostile, EndlessPageIsStopped) {
    const std::string slow_pdf = sorvane_test::endless_page_pdf();
    const std::map<std::string, std::string> two_seconds = {{"SORVANE_PAGE_SECONDS", "2"}};

    const auto printed = filter({""}, slow_pdf, {}, two_seconds);
    EXPECT_EQ(printed.status, 1);
    EXPECT_EQ(printed.err, "ERROR: Page 1 took longer than 2 seconds to render.\n");
    EXPECT_EQ(printed.out, "");
    EXPECT_TRUE(fs::is_empty(tmp_.path()));

    const auto previewed = host({{"command", "previewLabelData"},
                                 {"dataBase64", sorvane_core::base64_encode(bytes_of(slow_pdf))},
                                 {"filename", "slow.pdf"}},
                                {}, two_seconds);
    // Written by hand at the moment the page is given up: the host's error reply, byte for byte.
    const std::string reply = R"({"error":"Page 1 took longer than 2 seconds to render.","helperOk":true,"ok":false})";
    EXPECT_EQ(previewed.out, frame(reply));
    EXPECT_EQ(previewed.err, "");
}

// TMPDIR set but empty means the system's default folder, in both programs.
TEST_F(Hostile, EmptyTmpdirIsUnset) {
    const auto pdf_data = sorvane_core::base64_encode(bytes_of(sample_pdf));
    const auto preview = host({{"command", "previewLabelData"}, {"dataBase64", pdf_data}, {"filename", "a.pdf"}},
                              {}, {{"TMPDIR", ""}});
    EXPECT_EQ(preview.err, "");
    EXPECT_EQ(reply_of(preview)["ok"], true) << preview.out;
    const auto printed = filter({""}, sample_pdf, {}, {{"TMPDIR", ""}});
    EXPECT_EQ(printed.status, 0);
    EXPECT_EQ(printed.err, "");
    std::string why;
    EXPECT_EQ(sorvane_test::decode_zpl_payload(printed.out, &why).size(), 1u) << why;
}

// Only regular files are read: a FIFO would hang the reader and a device never ends.
TEST_F(Hostile, OnlyRegularFilesAreRead) {
    const auto fifo = [&](const std::string& name) {
        const auto path = work_ / name;
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        return path;
    };
    const auto link = [&](const std::string& name, const fs::path& target) {
        const auto path = work_ / name;
        fs::create_symlink(target, path);
        return path;
    };
    const auto folder = work_ / "folder.txt";
    fs::create_directory(folder);
    const auto big = work_ / "big.txt";
    { std::ofstream(big) << "data:image/png;base64,"; }
    fs::resize_file(big, (std::uintmax_t(64) << 20) + 1);

    struct Case {
        std::string name;
        fs::path path;
        json reply;
    };
    const fs::path fifo_pdf = fifo("fifo.pdf"), fifo_txt = fifo("fifo.txt"), fifo_png = fifo("fifo.png");
    const fs::path zero_txt = link("zero.txt", "/dev/zero"), zero_png = link("zero.png", "/dev/zero");
    const Case cases[] = {
        // Every kind of document says the same, before any reader could hang on it.
        {"FIFO as a PDF", fifo_pdf, error_reply("Not a regular file: " + fifo_pdf.string())},
        {"FIFO as a TXT", fifo_txt, error_reply("Not a regular file: " + fifo_txt.string())},
        {"FIFO as a PNG", fifo_png, error_reply("Not a regular file: " + fifo_png.string())},
        {"/dev/zero as a TXT", zero_txt, error_reply("Not a regular file: " + zero_txt.string())},
        {"/dev/zero as a PNG", zero_png, error_reply("Not a regular file: " + zero_png.string())},
        {"folder as a TXT", folder, error_reply("Is a directory: " + folder.string())},
        {"TXT past 64 MiB", big, error_reply("File too large: " + big.string())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = host({{"command", "previewLabel"}, {"path", c.path.string()}, {"label", "4x6"}});
        EXPECT_EQ(reply_of(r), c.reply) << r.out;
        EXPECT_EQ(r.err, "");
    }

    // A settings file that is no regular file reads as no settings, at once.
    const json defaults = reply_of(host({{"command", "getSettings"}}));
    ASSERT_EQ(defaults["ok"], true);
    fs::create_directories(settings_file().parent_path());
    struct SettingsCase {
        const char* name;
        std::function<void()> make;
    };
    const SettingsCase settings_cases[] = {
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(settings_file().c_str(), 0600), 0); }},
        {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", settings_file()); }},
        {"folder", [&] { fs::create_directory(settings_file()); }},
    };
    for (const auto& c : settings_cases) {
        SCOPED_TRACE(c.name);
        c.make();
        EXPECT_EQ(reply_of(host({{"command", "getSettings"}})), defaults);
        fs::remove(settings_file());
    }

    const auto r = filter({"", fifo_pdf.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: Could not read " + fifo_pdf.string() + ": Not a regular file\n");
}

// People keep dotfiles in a repository and link them: saving replaces the link's target, in
// its own folder, and the link stays.
TEST_F(Hostile, LinkedSettingsStayLinked) {
    struct Case {
        const char* name;
        std::string link_text;  // as written in the link, relative to its folder or absolute
        fs::path target;
        bool target_exists;
    };
    const fs::path dotfiles = work_ / "dotfiles";
    fs::create_directories(dotfiles);
    fs::create_directories(settings_file().parent_path());
    const Case cases[] = {
        {"absolute link", (dotfiles / "a.json").string(), dotfiles / "a.json", true},
        {"relative link", "../../../" + work_.path().filename().string() + "/dotfiles/b.json", dotfiles / "b.json", true},
        {"dangling link", (dotfiles / "new.json").string(), dotfiles / "new.json", false},
    };
    // HOME and the work folder are siblings under the temporary folder, so the relative case
    // climbs out of HOME/.config/sorvane.
    ASSERT_EQ(home_.path().parent_path(), work_.path().parent_path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.target_exists) std::ofstream(c.target) << "{\"lastPrinter\":\"Old\"}\n";
        fs::create_symlink(c.link_text, settings_file());
        const json reply = reply_of(host({{"command", "saveSettings"}, {"label", "4x6"}, {"printer", "Zebra"}}));
        EXPECT_EQ(reply["ok"], true) << reply.dump();
        EXPECT_TRUE(fs::is_symlink(settings_file()));
        EXPECT_EQ(fs::read_symlink(settings_file()).string(), c.link_text);
        ASSERT_TRUE(fs::is_regular_file(c.target));
        const json saved = json::parse(sorvane_test::read_file(c.target), nullptr, false);
        EXPECT_EQ(saved["lastPrinter"], "Zebra");
        EXPECT_EQ(saved["lastLabelSize"], "4x6");
        EXPECT_EQ(reply_of(host({{"command", "getSettings"}}))["settings"]["lastPrinter"], "Zebra");
        // No temporary file left beside either the link or the target.
        EXPECT_EQ(std::distance(fs::directory_iterator(settings_file().parent_path()), fs::directory_iterator()), 1);
        fs::remove(settings_file());
        fs::remove(c.target);
        EXPECT_TRUE(fs::is_empty(dotfiles));
    }
}

// A JPEG whose scan data stops early is refused in every form; libjpeg would fill the rest
// with grey, which prints black under the default threshold. Its intact twin prints.
TEST_F(Hostile, CutJpegIsRefused) {
    const std::string intact = make_jpeg(320, 240);
    const std::string refused = "Could not decode the JPEG image: unexpected end of data";
    struct Case {
        const char* name;
        std::string bytes;
        bool ok;
    };
    const Case cases[] = {
        {"intact", intact, true},
        {"cut, then an end marker", cut_jpeg(intact, true), false},
        {"cut at the end of the file", cut_jpeg(intact, false), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = bytes_of(c.bytes);
        const auto decoded = sorvane_zpl::decode_image(bytes, sorvane_zpl::ImageFormat::Jpeg);
        EXPECT_EQ(decoded.has_value(), c.ok);
        if (!decoded) {
            EXPECT_EQ(decoded.error().message(), refused);
        }

        const auto r = host({{"command", "previewLabelData"}, {"dataBase64", sorvane_core::base64_encode(bytes)},
                             {"filename", "a.jpg"}, {"label", "4x6"}});
        const json reply = reply_of(r);
        if (c.ok) {
            EXPECT_EQ(reply["ok"], true) << r.out;
        } else {
            EXPECT_EQ(reply, error_reply(refused));
        }
        EXPECT_EQ(r.err, "");
    }
}

// What libraries print on their own never reaches stderr; the program's own words do.
TEST_F(Hostile, LibraryDiagnosticsStayOffStderr) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(pipe_fds[1], STDERR_FILENO);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        const int own = sorvane_core::guard_program({.remove_temp_files_on_signals = false, .quiet_library_stderr = true});
        std::fputs("Corrupt JPEG data: premature end of data segment\n", stderr);
        std::fflush(stderr);
        (void)!::write(STDERR_FILENO, "Bogus memory allocation size\n", 29);
        (void)sorvane_core::write_all(own, "ERROR: one line\n");
        ::_exit(own == STDERR_FILENO ? 2 : 0);
    }
    ::close(pipe_fds[1]);
    std::string seen;
    char buf[256];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) seen.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(seen, "ERROR: one line\n");

    // Text in a font the PDF does not carry sends Poppler to fontconfig, which complains on
    // stderr about a broken configuration; the programs stay quiet. (No xref table: Poppler
    // rebuilds it, as it does for many real files.)
    const std::string text_pdf =
        "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
        "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
        "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 288 432] /Resources << /Font << /F1 5 0 R >> >> "
        "/Contents 4 0 R >> endobj\n"
        "4 0 obj << /Length 44 >> stream\nBT /F1 24 Tf 20 200 Td (Hello label) Tj ET\nendstream endobj\n"
        "5 0 obj << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> endobj\n"
        "trailer << /Root 1 0 R >>\n%%EOF\n";
    const std::map<std::string, std::string> broken_fonts = {{"FONTCONFIG_FILE", (work_ / "missing.conf").string()}};
    const auto printed = filter({""}, text_pdf, {}, broken_fonts);
    EXPECT_EQ(printed.status, 0);
    EXPECT_EQ(printed.err, "");
    std::string why;
    EXPECT_EQ(sorvane_test::decode_zpl_payload(printed.out, &why).size(), 1u) << why;
    const auto previewed = host({{"command", "previewLabelData"},
                                 {"dataBase64", sorvane_core::base64_encode(bytes_of(text_pdf))},
                                 {"filename", "a.pdf"}},
                                {}, broken_fonts);
    EXPECT_EQ(reply_of(previewed)["ok"], true);
    EXPECT_EQ(previewed.err, "");
}

// Under any memory limit the programs answer: labels, or one ERROR line (the filter) or one
// error reply (the host), never a signal, and nothing left behind. Renders that could not get
// their memory used to hand back a bitmap pointing at freed memory.
TEST_F(Hostile, EveryMemoryLimitGetsAnAnswer) {
    if (under_asan) GTEST_SKIP() << "ASan reserves terabytes of address space at start, so it cannot run under ulimit -v";
    const std::string label = sorvane_test::read_file(fixtures / "label_4x6.pdf");
    for (int limit = 20000; limit <= 90000; limit += 2500) {
        SCOPED_TRACE("filter at 600 dpi under ulimit -v " + std::to_string(limit));
        const auto r = filter({"svPrinterDpi=600"}, label, "ulimit -v " + std::to_string(limit));
        ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << " " << r.err;
        if (r.status == 0) {
            std::string why;
            EXPECT_EQ(sorvane_test::decode_zpl_payload(r.out, &why).size(), 1u) << why;
            EXPECT_EQ(r.err, "");
        } else {
            // Where memory ran out, the answer says so (not that a thumbnail or its format failed).
            EXPECT_EQ(r.err, "ERROR: Out of memory.\n");
            EXPECT_EQ(r.out, "");
        }
        EXPECT_TRUE(fs::is_empty(tmp_.path()));
    }
    const json preview = {{"command", "previewLabel"}, {"path", (fixtures / "label_4x6.pdf").string()}, {"label", "49x49"}};
    for (int limit = 100000; limit <= 500000; limit += 25000) {
        SCOPED_TRACE("host preview of a 49 x 49 inch label under ulimit -v " + std::to_string(limit));
        const auto r = host(preview, "ulimit -v " + std::to_string(limit));
        ASSERT_EQ(r.status, 0) << r.err;
        const json reply = reply_of(r);
        ASSERT_TRUE(reply.is_object()) << r.out;
        if (reply["ok"] != true) {
            // Also when the allocator gave up in a library and the reply was written by hand:
            // the host's error reply, members in key order.
            EXPECT_EQ(reply, error_reply("Out of memory.")) << r.out;
            EXPECT_EQ(r.out.substr(4), reply.dump());
        }
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(fs::is_empty(tmp_.path()));
    }
}

// The filter overlaps pages only where memory allows: a job that fits one page at a time
// under a tight ulimit -v still prints every page, the same as without the limit. (Overlapped
// at 600 dpi, these five pages need about 110 MB; one page at a time about 80.)
TEST_F(Hostile, AJobThatFitsOnePageAtATimePrintsUnderATightLimit) {
    if (under_asan) GTEST_SKIP() << "ASan reserves terabytes of address space at start, so it cannot run under ulimit -v";
    const std::string pdf = sorvane_test::read_file(fixtures / "mixed_pages.pdf");
    const auto roomy = filter({"svPrinterDpi=600"}, pdf);
    ASSERT_EQ(roomy.status, 0) << roomy.err;
    const auto tight = filter({"svPrinterDpi=600"}, pdf, "ulimit -v 90000");
    EXPECT_EQ(tight.status, 0) << tight.err;
    EXPECT_EQ(tight.err, "");
    EXPECT_TRUE(tight.out == roomy.out) << "the labels differ under the limit";
    EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

// Content Poppler cannot decode fails the page instead of printing a half or blank label;
// the intact twin of each damaged file prints.
TEST_F(Hostile, DamagedPdfContentFailsThePage) {
    const std::string jpeg = make_jpeg(320, 240);
    const std::string flate = flate_image();
    const std::string cut = "cut short";
    const std::string unknown_encryption =
        "/Encrypt << /Filter /Standard /V 9 /R 9 /O (" + std::string(32, 'a') + ") /U (" + std::string(32, 'a') +
        ") /P -4 /Length 128 >> /ID [<00112233445566778899aabbccddeeff><00112233445566778899aabbccddeeff>] ";
    struct Case {
        const char* name;
        std::string pdf;
        std::string error;  // empty: prints
    };
    const Case cases[] = {
        {"JPEG image intact", image_pdf("DCTDecode", jpeg), ""},
        {"JPEG image cut, then an end marker", image_pdf("DCTDecode", cut_jpeg(jpeg, true)),
         "Page 1 of this PDF is damaged: its JPEG image data is cut short."},
        {"JPEG image cut at the end of its stream", image_pdf("DCTDecode", cut_jpeg(jpeg, false)),
         "Page 1 of this PDF is damaged: its JPEG image data is cut short."},
        {"deflated image intact", image_pdf("FlateDecode", flate), ""},
        {"deflated image cut", image_pdf("FlateDecode", flate.substr(0, flate.size() / 2)),
         "Page 1 of this PDF is damaged: Unexpected end of file in flate stream."},
        {"unknown encryption", image_pdf("DCTDecode", jpeg, unknown_encryption), "Poppler could not open this PDF: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto printed = filter({""}, c.pdf);
        std::string why;
        if (c.error.empty()) {
            EXPECT_EQ(printed.status, 0);
            EXPECT_EQ(printed.err, "");
            const auto labels = sorvane_test::decode_zpl_payload(printed.out, &why);
            ASSERT_EQ(labels.size(), 1u) << why;
        } else {
            EXPECT_EQ(printed.status, 1);
            EXPECT_TRUE(printed.err.starts_with("ERROR: " + c.error)) << printed.err;
            EXPECT_EQ(std::count(printed.err.begin(), printed.err.end(), '\n'), 1) << printed.err;
            EXPECT_EQ(printed.out, "");
        }
        EXPECT_TRUE(fs::is_empty(tmp_.path()));

        const auto previewed = host({{"command", "previewLabelData"},
                                     {"dataBase64", sorvane_core::base64_encode(bytes_of(c.pdf))},
                                     {"filename", "label.pdf"}});
        const json reply = reply_of(previewed);
        EXPECT_EQ(reply["ok"], c.error.empty()) << previewed.out;
        if (!c.error.empty()) {
            EXPECT_TRUE(reply["error"].get<std::string>().starts_with(c.error)) << previewed.out;
        }
        EXPECT_EQ(previewed.err, "");
    }
}

// A page of one image XObject (`image_dict` its dictionary entries, `data` its stream) drawn
// over the label by `content`; `page_extra` goes into the page dictionary.
std::string one_image_pdf(const std::string& image_dict, const std::string& data, const std::string& page_extra = {},
                          const std::string& content = "q 200 0 0 150 44 141 cm /Im1 Do Q") {
    return sorvane_test::pdf_from_objects({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 288 432] " + page_extra +
            " /Resources << /XObject << /Im1 5 0 R >> >> /Contents 4 0 R >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
        "<< /Type /XObject /Subtype /Image " + image_dict + " /Length " + std::to_string(data.size()) +
            " >>\nstream\n" + data + "\nendstream",
    });
}

// Pages that cost far more than a label is worth, or show nothing, are refused with one clear
// answer before the cost is paid (each used to print, after gigabytes or minutes, or print
// blank with success); the modest twin of each prints.
TEST_F(Hostile, CostlyOrEmptyPagesAreRefused) {
    const std::string progressive = sorvane_test::progressive_jpeg(64, 48);
    const std::string jpeg_dict = "/Width 64 /Height 48 /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /DCTDecode";
    const std::string one_bit = "/ColorSpace /DeviceGray /BitsPerComponent 1";
    const std::string mask = "/ImageMask true /BitsPerComponent 1";
    const auto nested = [](int depth) {
        std::string content;
        for (int i = 0; i < depth; ++i) content += "q ";
        content += "0 g 20 20 100 100 re f";
        for (int i = 0; i < depth; ++i) content += " Q";
        return content;
    };
    const std::string wide = "Page 1 of this PDF cannot be printed: an image in it is 2000000000 x 1 pixels (at most "
                             "100000000 pixels are supported).";
    const std::string tall = "Page 1 of this PDF cannot be printed: an image in it is 1 x 2000000000 pixels (at most "
                             "100000000 pixels are supported).";
    struct Case {
        const char* name;
        std::string pdf;
        std::string error;  // empty: prints
    };
    const Case cases[] = {
        {"progressive JPEG, six scans", one_image_pdf(jpeg_dict, progressive), ""},
        {"progressive JPEG, 1,000 scans", one_image_pdf(jpeg_dict, sorvane_test::with_scans(progressive, 1000)), ""},
        {"progressive JPEG, 5,000 scans", one_image_pdf(jpeg_dict, sorvane_test::with_scans(progressive, 5000)),
         "Page 1 of this PDF cannot be printed: a JPEG image in it has more than 1000 progressive scans."},
        {"1-bit image, 2,000 x 1", one_image_pdf("/Width 2000 /Height 1 " + one_bit, std::string(250, '\x55')), ""},
        {"1-bit image, 2,000,000,000 x 1", one_image_pdf("/Width 2000000000 /Height 1 " + one_bit, "\x55"), wide},
        {"1-bit image, 1 x 2,000,000,000", one_image_pdf("/Width 1 /Height 2000000000 " + one_bit, "\x55"), tall},
        {"image mask, 2,000,000,000 x 1", one_image_pdf("/Width 2000000000 /Height 1 " + mask, "\x55"), wide},
        {"states nested 100 deep", one_image_pdf(one_bit + " /Width 1 /Height 1", "\x00", "", nested(100)), ""},
        {"states nested 200,000 deep", one_image_pdf(one_bit + " /Width 1 /Height 1", "\x00", "", nested(200'000)),
         "Page 1 of this PDF cannot be printed: its drawing states are nested more than 10000 deep."},
        {"crop box of 2 x 2 pt", one_image_pdf(one_bit + " /Width 1 /Height 1", "\x00", "/CropBox [20 20 22 22]"), ""},
        {"crop box of 0.0001 x 0.0001 pt",
         one_image_pdf(one_bit + " /Width 1 /Height 1", "\x00", "/CropBox [20 20 20.0001 20.0001]"),
         "Page 1 of this PDF is too small to print: its visible area is 0.0001 x 0.0001 pt (at least 1 x 1 pt is "
         "needed)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto printed = filter({""}, c.pdf);
        std::string why;
        if (c.error.empty()) {
            EXPECT_EQ(printed.status, 0);
            EXPECT_EQ(printed.err, "");
            EXPECT_EQ(sorvane_test::decode_zpl_payload(printed.out, &why).size(), 1u) << why;
        } else {
            EXPECT_EQ(printed.status, 1);
            EXPECT_EQ(printed.err, "ERROR: " + c.error + "\n");
            EXPECT_EQ(printed.out, "");
        }
        EXPECT_TRUE(fs::is_empty(tmp_.path()));

        const auto previewed = host({{"command", "previewLabelData"},
                                     {"dataBase64", sorvane_core::base64_encode(bytes_of(c.pdf))},
                                     {"filename", "label.pdf"}});
        if (c.error.empty()) {
            EXPECT_EQ(reply_of(previewed)["ok"], true) << previewed.out.substr(0, 300);
        } else {
            EXPECT_EQ(reply_of(previewed), error_reply(c.error));
        }
        EXPECT_EQ(previewed.err, "");
    }
}

// Small files declaring huge pictures: the picture is decoded once and held about once, so a
// one-pixel strip of 100 million rows previews within 600 MB of address space (it took 866
// MiB), and a 35-byte GIF drawing one pixel on a 10000 x 10000 screen within 100 MB (holding
// the screen took 580 MiB with four channels, 200 MB with two).
TEST_F(Hostile, HugePicturesFromSmallFilesFitInLittleMemory) {
    if (under_asan) GTEST_SKIP() << "ASan reserves terabytes of address space at start, so it cannot run under ulimit -v";
    const std::string gif("GIF89a\x10\x27\x10\x27\x80\x00\x00\x00\x00\x00\xff\xff\xff,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02" "D\x01\x00;", 35);
    // The strip: a grey PNG 1 pixel wide, rows alternating black and white every 1000.
    std::string rows;
    rows.reserve(200'000'000);
    for (int y = 0; y < 100'000'000; ++y) {
        rows.push_back('\0');
        rows.push_back((y / 1000) % 2 ? '\0' : '\xFF');
    }
    uLongf packed_size = compressBound(static_cast<uLong>(rows.size()));
    std::string packed(packed_size, '\0');
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(rows.data()),
                        static_cast<uLong>(rows.size()), 1),
              Z_OK);
    packed.resize(packed_size);
    rows = {};
    const auto chunk = [](const std::string& type, const std::string& data) {
        const auto be = [](std::uint32_t v) {
            return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
        };
        const std::string body = type + data;
        return be(static_cast<std::uint32_t>(data.size())) + body +
               be(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
    };
    const std::string header("\x00\x00\x00\x01\x05\xF5\xE1\x00\x08\x00\x00\x00\x00", 13);  // 1 x 100,000,000, grey
    const std::string strip = std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", packed) + chunk("IEND", "");

    struct Case {
        const char* name;
        std::string bytes;
        const char* limit;
    };
    const Case cases[] = {{"screen.gif", gif, "ulimit -v 100000"}, {"strip.png", strip, "ulimit -v 600000"}};
    for (const auto& [name, bytes, limit] : cases) {
        SCOPED_TRACE(name);
        const auto r = host({{"command", "previewLabelData"}, {"dataBase64", sorvane_core::base64_encode(bytes_of(bytes))},
                             {"filename", name}},
                            limit);
        EXPECT_EQ(reply_of(r)["ok"], true) << r.out.substr(0, 300);
        EXPECT_EQ(r.err, "");
    }
}
