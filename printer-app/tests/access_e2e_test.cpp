// The printer application attacked as an outsider would: a local account that is not an
// administrator, on the Unix socket and on the loopback, and a client on another machine (a
// private network namespace), through IPP and the web pages. Each attack is refused or
// survived, and the server answers a printer's attributes within a second after each.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sorvane/files.hpp"
#include "sorvane_test/child_process.hpp"
#include "sorvane_test/file_text.hpp"
#include "sorvane_test/run_program.hpp"
#include "sorvane_test/scoped_env.hpp"
#include "sorvane_test/temp_dir.hpp"
#include "sorvane_test/virtual_printer.hpp"
#include "sorvane_test/wait_until.hpp"
#include "server_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path fixtures = SORVANE_FIXTURES_DIR;
const fs::path ipp_tests = SORVANE_PRINTER_APP_TESTS_DIR;
constexpr const char* server_name = "sorvane-printer-app";

using printer_app_test::free_port;

// A command as `nobody`, a local account in no admin group.
std::vector<std::string> as_nobody(std::vector<std::string> argv) {
    // Dropping the supplementary groups matters as much as the ids: a command started by root
    // would otherwise keep root's groups. The "--" ends setpriv's own options, so those of the
    // command behind it are left alone.
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    return argv;
}

// The 60 seconds are twice what ipptool is given with -T 30, so ipptool reports its own timeout
// before this limit is reached.
sorvane_test::ProgramRun run(const std::vector<std::string>& argv) {
    sorvane_test::RunOptions options;
    options.time_limit = 60s;
    return sorvane_test::run_program(argv, options);
}

// ipptool's run of one of this folder's .test files against `uri`.
std::vector<std::string> ipptool(const std::string& uri, const std::string& test, std::vector<std::string> defines) {
    // The -t asks for the test report whose [PASS] and status codes passed() and forbidden() look
    // for. The URI and the test file stay the last two arguments; a test further down inserts
    // another -d just before them and relies on that.
    std::vector<std::string> argv = {"/usr/bin/ipptool", "-t", "-T", "30"};
    for (const auto& define : defines) argv.insert(argv.end(), {"-d", define});
    argv.insert(argv.end(), {uri, (ipp_tests / test).string()});
    return argv;
}

// Both signs are needed: the exit status covers the whole run, and the [PASS] shows that a test
// really ran and was reported.
bool passed(const sorvane_test::ProgramRun& run) {
    return run.status == 0 && run.out.find("[PASS]") != std::string::npos;
}

// Wants the status code by name, so that a request that fails for another reason, such as a wrong
// printer number or a server that is gone, does not count as refused.
bool forbidden(const sorvane_test::ProgramRun& run) {
    return run.status != 0 && run.out.find("client-error-forbidden") != std::string::npos;
}

// A root server on the loopback, its folders readable by every account so that `nobody` can
// send documents from them and reach its Unix socket.
class PrinterAppAccess : public ::testing::Test {
protected:
    // The order matters: the folders and the environment must be there before the server starts,
    // the server before `add` can reach it, and the virtual printer before its device URI can be
    // given to `add`.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other local accounts";
        ASSERT_TRUE(home_.ok());
        // This is mode 0711: other accounts can go through the folder to a path they know, such as
        // the socket or the document, but cannot list it.
        fs::permissions(home_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        // Made before the server starts, because allow-file-devices is checked at startup and must
        // name an existing folder that the server's account owns.
        fs::create_directory(devices_);
        // Kept in env_ for the life of the fixture, so that the server and the sub-commands run
        // later share the same folders, and sub-commands without -u find this server's socket.
        env_.push_back(std::make_unique<sorvane_test::ScopedEnv>("HOME", home_.path().string()));
        env_.push_back(std::make_unique<sorvane_test::ScopedEnv>("TMPDIR", home_.path().string()));
        env_.push_back(std::make_unique<sorvane_test::ScopedEnv>("SNAP_COMMON", home_.path().string()));
        printer_ = sorvane_test::VirtualPrinterProcess::start(SORVANE_VPRINTER_PATH, home_.path() / "labels", {});
        ASSERT_TRUE(printer_);
        // The port is kept for the whole test, so a server started again after a kill answers at
        // the same URIs.
        port_ = free_port();
        ASSERT_NE(port_, 0);
        start();
        ASSERT_TRUE(server_ && server_->started()) << "the server did not start";
        // The first printer added gets number 1, which is what the delete_printer row names; a
        // printer that a test adds after it gets number 2.
        const auto added = run({SORVANE_PRINTER_APP_PATH, "add", "-u", system_uri(), "-d", "zebra", "-m", "sorvane_203dpi",
                                "-v", printer_->device_uri()});
        ASSERT_EQ(added.status, 0) << added.err;
        listening_lines_ = printer_->out_lines().size();
        fs::copy_file(fixtures / "label_4x6.pdf", document_);
        // Read-only for everyone, whatever mode the fixture had, because `nobody` opens this copy
        // to send it.
        fs::permissions(document_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }

    // GoogleTest runs this after a skipped or failed SetUp too, when there may be no server yet.
    // The server's output is shown only for a failed test.
    void TearDown() override {
        if (HasFailure() && server_) std::cerr << "---- printer application ----\n" << server_->err();
        if (server_) server_->stop();
    }

    // Each call uses the same port, state file and spool, so a second server in the same test
    // loads the printers and jobs that the first one left.
    void start() {
        server_ = printer_app_test::start_server(
            {SORVANE_PRINTER_APP_PATH, "server", "-o", "server-port=" + std::to_string(port_), "-o",
             "state=" + (home_.path() / "app.state").string(), "-o", "spool-directory=" + (home_.path() / "spool").string(),
             "-o", "log-level=info", "-o", "allow-file-devices=" + devices_.string()});
    }

    std::string system_uri() const { return "ipp://127.0.0.1:" + std::to_string(port_) + "/ipp/system"; }
    std::string printer_uri() const { return "ipp://127.0.0.1:" + std::to_string(port_) + "/ipp/print/zebra"; }
    // The server's Unix socket, as ipptool names a local socket in a URI.
    std::string socket_uri(const std::string& path) const {
        std::string encoded;
        for (const char c : (home_.path() / (std::string(server_name) + ".sock")).string())
            encoded += c == '/' ? std::string("%2F") : std::string(1, c);
        return "ipp://" + encoded + path;
    }

    // The server is still there, and quick about it.
    void expect_answering() const {
        // The limit is -T 1: an answer later than a second fails like none at all. The check is an
        // EXPECT, so a table of attacks goes on to its next row after a failure.
        const auto asked = run({"/usr/bin/ipptool", "-t", "-T", "1", printer_uri(), "get-printer-attributes.test"});
        EXPECT_TRUE(passed(asked)) << asked.out << asked.err;
    }

    // Declared first because devices_ and document_ are built from its path, and because members
    // are destroyed in reverse: the server goes before the virtual printer, then the environment,
    // and this folder, which holds their files, after them all.
    sorvane_test::TempDir home_{"sorvane-printer-app-access"};
    fs::path devices_ = home_.path() / "devices";
    fs::path document_ = home_.path() / "label.pdf";
    std::vector<std::unique_ptr<sorvane_test::ScopedEnv>> env_;
    std::unique_ptr<sorvane_test::VirtualPrinterProcess> printer_;
    std::unique_ptr<sorvane_test::ChildProcess> server_;
    std::uint16_t port_ = 0;
    std::size_t listening_lines_ = 0;  // what the virtual printer says before any label
};

TEST_F(PrinterAppAccess, ALocalAccountPrintsAndLooksButOnlyAdministratorsChangeTheServer) {
    // `printer` chooses where the operation goes: true sends it to /ipp/print/zebra, false to
    // /ipp/system. `unix_socket` chooses the way in, so a row may repeat another one on the other
    // transport.
    struct Row {
        const char* what;
        bool unix_socket;
        std::string test;
        std::vector<std::string> defines;
        bool printer;
    };
    const Row changes[] = {
        {"add a printer", false, "create_printer.test", {"name=intruder", "device=socket://127.0.0.1:9"}, false},
        {"add a printer", true, "create_printer.test", {"name=intruder", "device=socket://127.0.0.1:9"}, false},
        {"shut the server down", false, "system_operation.test", {"op=Shutdown-All-Printers"}, false},
        {"shut the server down", true, "system_operation.test", {"op=Shutdown-All-Printers"}, false},
        {"pause every printer", true, "system_operation.test", {"op=Pause-All-Printers"}, false},
        {"delete the printer", true, "delete_printer.test", {"id=1"}, false},
        {"disable the printer", false, "printer_operation.test", {"op=Disable-Printer"}, true},
        {"pause the printer", true, "printer_operation.test", {"op=Pause-Printer"}, true},
        {"cancel every job", false, "printer_operation.test", {"op=Cancel-Jobs"}, true},
    };
    for (const auto& row : changes) {
        SCOPED_TRACE(std::string(row.what) + (row.unix_socket ? " on the Unix socket" : " on the loopback"));
        const std::string path = row.printer ? "/ipp/print/zebra" : "/ipp/system";
        const std::string uri = row.unix_socket ? socket_uri(path) : "ipp://127.0.0.1:" + std::to_string(port_) + path;
        const auto refused = run(as_nobody(ipptool(uri, row.test, row.defines)));
        EXPECT_TRUE(forbidden(refused)) << refused.out << refused.err;
        // Asked after each row rather than once at the end, so a failure names the attack that
        // stopped or slowed the server.
        expect_answering();
    }
    // The web pages that change things, too.
    for (const std::string page : {"/addprinter", "/zebra/delete", "/zebra/config"}) {
        SCOPED_TRACE(page);
        const auto web = run(as_nobody({"/usr/bin/python3", (ipp_tests / "http_probe.py").string(), "127.0.0.1",
                                        std::to_string(port_), "post", page}));
        EXPECT_EQ(web.out, "403\n") << web.err;
        // Root only fetches the page, which changes nothing. Any answer but 403 shows that the
        // refusal above depended on the account and not on the page.
        const auto root = run({"/usr/bin/python3", (ipp_tests / "http_probe.py").string(), "127.0.0.1",
                               std::to_string(port_), "get", page});
        EXPECT_NE(root.out, "403\n") << root.err;
    }
    // Printing and looking stay open to everyone, on both ways in.
    for (const bool unix_socket : {false, true}) {
        const auto printed = run(as_nobody(ipptool(unix_socket ? socket_uri("/ipp/print/zebra") : printer_uri(), "print_file.test",
                                                   {"filename=" + document_.string(), "format=application/pdf",
                                                    "media=oe_4x6-label_4x6in"})));
        EXPECT_TRUE(passed(printed)) << printed.out << printed.err;
    }
    // One document went in over the loopback and one over the Unix socket, so two more lines than
    // the count taken in SetUp show that both came out as labels, not merely that the jobs were
    // accepted.
    EXPECT_TRUE(printer_->wait_for_out_lines(listening_lines_ + 2, 60s));
    const auto home_page = run(as_nobody({"/usr/bin/python3", (ipp_tests / "http_probe.py").string(), "127.0.0.1",
                                          std::to_string(port_), "get", "/"}));
    EXPECT_EQ(home_page.out, "200\n");
    // And root administers through the socket as before.
    const auto made = run(ipptool(socket_uri("/ipp/system"), "create_printer.test",
                                  {"name=second", "device=socket://127.0.0.1:9"}));
    EXPECT_TRUE(passed(made)) << made.out << made.err;
}

TEST_F(PrinterAppAccess, PrintersAreOnTheNetworkOrUsbAndFilesOnlyInTheAllowedFolder) {
    // Read before any device is tried, for the comparison at the end: a refusal message alone
    // would not prove that the file was left untouched.
    const std::string passwd_before = sorvane_test::read_file("/etc/passwd");
    // An empty file inside the allowed folder, so that the rows cover an existing file as a device
    // as well as the folder itself.
    std::ofstream(devices_ / "labels.zpl").close();
    struct Row {
        std::string device;
        std::string refusal;  // empty: added
    };
    // The server quotes the folder as it keeps it, normalised and without a slash at the end, so
    // this path must already have that form for the messages to match.
    const std::string allowed = devices_.string();
    // The second row begins with the allowed folder yet climbs out of it, so comparing the
    // beginning of the path would not be enough to refuse it. The last row's name can never
    // resolve, since .invalid is reserved: adding a printer does not require reaching it.
    const Row rows[] = {
        {"file:///etc/passwd", "Device \"file:///etc/passwd\" is refused: a file device writes only inside " + allowed + "."},
        {"file://" + allowed + "/../x", "Device \"file://" + allowed + "/../x\" is refused: a file device's path may not climb with \"..\"."},
        {"file:///tmp", "Device \"file:///tmp\" is refused: a file device writes only inside " + allowed + "."},
        {"ipp://127.0.0.1:" + std::to_string(port_) + "/ipp/print/zebra",
         "Device \"ipp://127.0.0.1:" + std::to_string(port_) + "/ipp/print/zebra\" is refused: printers are "
         "socket://HOST[:PORT] or usb:// devices, or files in " + allowed + "."},
        {"socket://127.0.0.1:99999", "Device \"socket://127.0.0.1:99999\" is refused: its port is not a number from 1 to 65535."},
        {"file://" + allowed, ""},
        {"file://" + (devices_ / "labels.zpl").string(), ""},
        {"socket://printer.invalid:9100", ""},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.device);
        // Each row takes a new name, p1 to p8, so that no refusal can come from a name already in
        // use.
        const auto added = run({SORVANE_PRINTER_APP_PATH, "add", "-u", system_uri(), "-d", "p" + std::to_string(++n), "-m",
                                "sorvane_203dpi", "-v", row.device});
        if (row.refusal.empty()) {
            EXPECT_EQ(added.status, 0) << added.err;
        } else {
            EXPECT_EQ(added.status, 1);
            // The whole of standard error is compared, so the reason must reach the user word for
            // word and with nothing printed around it.
            EXPECT_EQ(added.err, "sorvane-printer-app: Unable to add printer: " + row.refusal + "\n");
        }
    }
    EXPECT_EQ(sorvane_test::read_file("/etc/passwd"), passwd_before);
}

TEST_F(PrinterAppAccess, ARequestNestedTooDeepIsRefusedAndTheServerAnswers) {
    // 16 is the deepest nesting that is answered with 200 and 17 the first that gets 400, so the
    // pair pins the limit from both sides. The last two go far beyond it, to show that depth alone
    // does not bring the server down.
    for (const int depth : {3, 16, 17, 8000, 100000}) {
        SCOPED_TRACE(depth);
        const auto sent = run({"/usr/bin/python3", (ipp_tests / "http_probe.py").string(), "127.0.0.1",
                               std::to_string(port_), "nest", std::to_string(depth)});
        EXPECT_EQ(sent.out, depth <= 16 ? "200\n" : "400\n") << sent.err;
        expect_answering();
    }
}

TEST_F(PrinterAppAccess, OnlyAJobsOwnerOrAnAdministratorCancelsIt) {
    // A printer nothing listens on keeps its jobs.
    const auto added = run({SORVANE_PRINTER_APP_PATH, "add", "-u", system_uri(), "-d", "silent", "-m", "sorvane_203dpi",
                            "-v", "socket://127.0.0.1:" + std::to_string(free_port())});
    ASSERT_EQ(added.status, 0) << added.err;
    const std::string silent = "ipp://127.0.0.1:" + std::to_string(port_) + "/ipp/print/silent";
    // Jobs are numbered in the order they are sent, and the cancellations below name them by
    // number, so each one must be accepted before the next is sent.
    const auto print = [&](std::vector<std::string> argv) {
        const auto printed = run(argv);
        EXPECT_TRUE(passed(printed)) << printed.out << printed.err;
    };
    const std::vector<std::string> job = {"filename=" + document_.string(), "format=application/pdf",
                                          "media=oe_4x6-label_4x6in"};
    print(as_nobody(ipptool(silent, "print_file.test", job)));  // job 1, nobody's
    print(ipptool(silent, "print_file.test", job));             // job 2, root's
    print(as_nobody(ipptool(silent, "print_file.test", job)));  // job 3, nobody's
    const auto cancel = [&](int id) { return std::vector<std::string>{"op=Cancel-Job", "job=" + std::to_string(id)}; };
    // An account that is neither the owner of any job here nor an administrator; its id must
    // differ from the 65534 that as_nobody uses.
    const auto as_other = [](std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65533", "--regid=65533", "--clear-groups", "--"});
        return argv;
    };
    // Another account, even naming the owner as its user, may not.
    auto other = as_other(ipptool(silent, "printer_operation.test", cancel(1)));
    // Goes in before the URI and the test file, the last two arguments, where ipptool still reads
    // options. The request then claims the user name nobody while the process runs as 65533.
    other.insert(other.end() - 2, {"-d", "user=nobody"});
    EXPECT_TRUE(forbidden(run(other)));
    EXPECT_TRUE(forbidden(run(as_nobody(ipptool(silent, "printer_operation.test", cancel(2))))));
    // The owner's turn comes after the other account's attempt, which needs job 1 still there to
    // be refused for the right reason. It also shows that the refusals were not a general failure
    // to cancel.
    EXPECT_TRUE(passed(run(as_nobody(ipptool(silent, "printer_operation.test", cancel(1))))));
    // Job 3 belongs to nobody, so root can cancel it only as an administrator, not as its owner.
    EXPECT_TRUE(passed(run(ipptool(silent, "printer_operation.test", cancel(3)))));
    expect_answering();
}

// A client on another machine: the server shares one address of a private network.
TEST(PrinterAppAccessRemote, AClientOnTheNetworkPrintsButChangesNothingAndCancelsOnlyItsOwnJobs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network";
    // Declared before the environment and the server, so it is removed after both are gone.
    sorvane_test::TempDir home("sorvane-printer-app-remote");
    ASSERT_TRUE(home.ok());
    const sorvane_test::ScopedEnv home_env("HOME", home.path().string());
    const sorvane_test::ScopedEnv tmp_env("TMPDIR", home.path().string());
    const sorvane_test::ScopedEnv snap_env("SNAP_COMMON", home.path().string());
    const std::string address = "192.0.2.10";
    // A fixed port is enough here: in a network of the server's own, no other program can hold it.
    const std::string port = "8631";
    const auto server = printer_app_test::start_server(printer_app_test::in_private_network(
        address, {SORVANE_PRINTER_APP_PATH, "server", "-o", "server-port=" + port, "-o", "listen-hostname=" + address, "-o",
                  "state=" + (home.path() / "app.state").string(), "-o",
                  "spool-directory=" + (home.path() / "spool").string(), "-o", "log-level=info"}));
    ASSERT_TRUE(server && server->started()) << "the server did not start";
    // Runs a command in the network of the server's process, so that its requests come over IP.
    // The plain run() calls for `add` and `submit` stay outside and use the Unix socket, found by
    // its path, which a network namespace does not separate.
    const auto inside = [&](std::vector<std::string> argv) {
        return run(printer_app_test::in_network_of(server->pid(), std::move(argv)));
    };
    // A printer that never answers, added on this machine, keeps the jobs to cancel.
    const auto added = run({SORVANE_PRINTER_APP_PATH, "add", "-d", "zebra", "-m", "sorvane_203dpi", "-v",
                            "socket://" + address + ":9"});
    ASSERT_EQ(added.status, 0) << added.out << added.err;
    const std::string base = "ipp://" + address + ":" + port;
    const std::string printer = base + "/ipp/print/zebra";
    const auto answering = [&] {
        const auto asked = inside({"/usr/bin/ipptool", "-t", "-T", "1", printer, "get-printer-attributes.test"});
        EXPECT_TRUE(passed(asked)) << asked.out << asked.err;
    };
    const std::vector<std::string> job = {"filename=" + (fixtures / "label_4x6.pdf").string(), "format=application/pdf",
                                          "media=oe_4x6-label_4x6in"};
    // Sent first so that it is job 1, which the refused rows try to cancel; the client's own job,
    // sent next, is job 2.
    const auto local = run({SORVANE_PRINTER_APP_PATH, "submit", "-d", "zebra", (fixtures / "label_4x6.pdf").string()});
    EXPECT_EQ(local.status, 0) << "job 1, this machine's: " << local.out << local.err;
    EXPECT_TRUE(passed(inside(ipptool(printer, "print_file.test", job)))) << "job 2, the client's";

    struct Row {
        const char* what;
        std::vector<std::string> argv;
    };
    const auto probe = [&](const char* mode, const std::string& what) {
        return std::vector<std::string>{"/usr/bin/python3", (ipp_tests / "http_probe.py").string(), address, port, mode,
                                        what};
    };
    // The last row names root as its user, to show that a name given in a request from the network
    // earns no rights over the job.
    const Row ipp_refused[] = {
        {"add a printer", ipptool(base + "/ipp/system", "create_printer.test", {"name=intruder", "device=socket://" + address})},
        {"shut the server down", ipptool(base + "/ipp/system", "system_operation.test", {"op=Shutdown-All-Printers"})},
        {"delete the printer", ipptool(base + "/ipp/system", "delete_printer.test", {"id=1"})},
        {"disable the printer", ipptool(printer, "printer_operation.test", {"op=Disable-Printer"})},
        {"cancel this machine's job", ipptool(printer, "printer_operation.test", {"op=Cancel-Job", "job=1", "user=root"})},
    };
    for (const auto& row : ipp_refused) {
        SCOPED_TRACE(row.what);
        const auto refused = inside(row.argv);
        // Looser than forbidden(): the refusal may carry any status code, as long as the run
        // failed and no test in it passed. The answering() after it rules out that it failed
        // because the server was gone.
        EXPECT_TRUE(refused.status != 0 && refused.out.find("[PASS]") == std::string::npos) << refused.out;
        answering();
    }
    const Row web_refused[] = {
        {"the add-printer page", probe("get", "/addprinter")},
        {"the add-printer form", probe("post", "/addprinter")},
        {"the delete form", probe("post", "/zebra/delete")},
    };
    for (const auto& row : web_refused) {
        SCOPED_TRACE(row.what);
        const auto refused = inside(row.argv);
        // Any outcome but a 200 counts as a refusal here, whereas the local test asks for exactly
        // 403.
        EXPECT_NE(refused.out, "200\n") << refused.err;
        answering();
    }
    EXPECT_EQ(inside(probe("nest", "8000")).out, "400\n");
    answering();
    // Left to the end, so job 2 is there through all the refusals. Its success shows that a client
    // on the network can cancel, and that job 1 was refused because of whose it was.
    const auto own = inside(ipptool(printer, "printer_operation.test", {"op=Cancel-Job", "job=2"}));
    EXPECT_TRUE(passed(own)) << own.out << own.err;
}

}  // namespace

namespace {

// What the server cannot print, or would print otherwise than asked, is refused when it is
// sent, with a reason, instead of ending as an aborted job.
TEST_F(PrinterAppAccess, WhatCannotPrintIsRefusedWhenItIsSent) {
    const fs::path text = home_.path() / "notes.txt";
    const fs::path postscript = home_.path() / "page.ps";
    const fs::path binary = home_.path() / "blob.bin";
    std::ofstream(text) << "Ship to: Dock 4\n";
    std::ofstream(postscript) << "%!PS-Adobe-3.0\nshowpage\n";
    // The length is given because the fifth byte is zero: without it the string would stop there
    // and the file would hold 4 bytes instead of 6.
    std::ofstream(binary) << std::string("\x01\x02\x03\x04\x00\x05", 6);
    // The shared end of each message, so that a row adds only what the document was found to be:
    // "The document is text" and then this.
    const std::string refusal = ", which this printer does not print: send PDF, PNG, JPEG, GIF, TIFF, PWG or Apple raster, or ZPL.";
    const struct {
        fs::path file;
        std::string message;
    } documents[] = {
        {text, "The document is text" + refusal},
        {postscript, "The document is PostScript" + refusal},
        {binary, "The document is in a format this server does not know" + refusal},
    };
    for (const auto& document : documents) {
        SCOPED_TRACE(document.file.filename().string());
        // Sent as application/octet-stream, which says nothing about the content, so the server
        // has to recognise the format from the bytes themselves.
        const auto sent = run(ipptool(printer_uri(), "print_file.test",
                                      {"filename=" + document.file.string(), "format=application/octet-stream",
                                       "media=oe_4x6-label_4x6in"}));
        // Matches the status code together with the message in parentheses, so a right code with
        // the wrong reason fails too.
        EXPECT_NE(sent.out.find("client-error-document-format-not-supported (" + document.message + ")"),
                  std::string::npos)
            << sent.out;
    }
    // Each row spoils one value and leaves the other good, with 130 and contain as the good ones,
    // so that `refused` can name the one attribute at fault.
    const struct {
        std::string threshold, fit, refused;
    } settings[] = {
        {"999", "contain", "sorvane-threshold"},
        {"-1", "contain", "sorvane-threshold"},
        {"130", "../../etc", "sorvane-fit"},
        {"130", "sideways", "sorvane-fit"},
    };
    for (const auto& row : settings) {
        SCOPED_TRACE(row.threshold + " " + row.fit);
        const auto sent = run(ipptool(printer_uri(), "print_settings.test",
                                      {"filename=" + (fixtures / "label_4x6.pdf").string(), "darkness=0", "speed=0",
                                       "threshold=" + row.threshold, "dither=barcode", "fit=" + row.fit,
                                       "compression=z64"}));
        // libcups' own reader already refuses a keyword that is no keyword ("../../etc").
        EXPECT_FALSE(passed(sent)) << sent.out;
        EXPECT_NE(sent.out.find("Unsupported " + row.refused), std::string::npos) << sent.out;
    }
    // The count is still the one from SetUp, so not one of the refused documents or settings led
    // to a label.
    EXPECT_EQ(printer_->out_lines().size(), listening_lines_) << testing::PrintToString(printer_->out_lines());
    expect_answering();
}

// A printer added while the server runs has its own number at once (`delete` finds it by that
// number), and the documents of the jobs it still had leave the spool with it.
TEST_F(PrinterAppAccess, APrinterAddedWhileRunningIsNumberedAndTakesItsJobsAlong) {
    const auto added = run({SORVANE_PRINTER_APP_PATH, "add", "-d", "silent", "-m", "sorvane_203dpi", "-v",
                            "socket://127.0.0.1:" + std::to_string(free_port())});
    ASSERT_EQ(added.status, 0) << added.err;
    const std::string silent = "ipp://127.0.0.1:" + std::to_string(port_) + "/ipp/print/silent";
    // The -v makes ipptool print the attributes themselves, where the number is looked up. It is 2
    // because the fixture's printer took 1.
    const auto asked = run({"/usr/bin/ipptool", "-tv", silent, "get-printer-attributes.test"});
    EXPECT_NE(asked.out.find("printer-id (integer) = 2\n"), std::string::npos) << asked.out;
    for (int job = 0; job < 2; ++job) {
        const auto printed = run(ipptool(silent, "print_file.test", {"filename=" + document_.string(),
                                                                     "format=application/pdf", "media=oe_4x6-label_4x6in"}));
        EXPECT_TRUE(passed(printed)) << printed.out;
    }
    // Spool names begin with the printer's number in five digits, so p00002j picks this printer's
    // files alone. The comparison adds 1 for a match and 0 otherwise.
    const auto spooled = [&] {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(home_.path() / "spool"))
            count += entry.path().filename().string().starts_with("p00002j");
        return count;
    };
    // Without files to begin with, the wait for none below would succeed at once and prove
    // nothing.
    EXPECT_GT(spooled(), 0u);
    const auto deleted = run({SORVANE_PRINTER_APP_PATH, "delete", "-d", "silent"});
    EXPECT_EQ(deleted.status, 0) << deleted.err;
    // A printer busy with a job goes when that job ends, here once the job gives up on it.
    EXPECT_TRUE(sorvane_test::wait_until([&] { return spooled() == 0; }, 120s)) << spooled() << " documents left";
    expect_answering();
}

// A job whose printer refuses the connection says so while PAPPL keeps trying, instead of
// "Job printing.".
TEST_F(PrinterAppAccess, AJobWhosePrinterRefusesItSaysWhy) {
    const auto added = run({SORVANE_PRINTER_APP_PATH, "add", "-d", "refusing", "-m", "sorvane_203dpi", "-v",
                            "socket://127.0.0.1:" + std::to_string(free_port())});
    ASSERT_EQ(added.status, 0) << added.err;
    const std::string refusing = "ipp://127.0.0.1:" + std::to_string(port_) + "/ipp/print/refusing";
    const auto printed = run(ipptool(refusing, "print_file.test", {"filename=" + document_.string(),
                                                                   "format=application/pdf", "media=oe_4x6-label_4x6in"}));
    ASSERT_TRUE(passed(printed)) << printed.out;
    // Declared outside the wait, so that a failure can show what the last attempt printed.
    sorvane_test::ProgramRun said;
    // Asked again and again, because the message is there only once the server has tried the
    // connection and been refused, some time after the job was accepted.
    EXPECT_TRUE(sorvane_test::wait_until(
        [&] {
            said = run(ipptool(refusing, "job_message.test",
                               {"job=1", "message=Printer not reachable: connection refused."}));
            return passed(said);
        },
        60s))
        << said.out;
    expect_answering();
}

// A server that dies (systemd starts it again) comes back with its printers and the jobs that
// were waiting, documents and all.
TEST_F(PrinterAppAccess, AServerThatDiesComesBackWithItsPrintersAndWaitingJobs) {
    const auto added = run({SORVANE_PRINTER_APP_PATH, "add", "-d", "refusing", "-m", "sorvane_203dpi", "-v",
                            "socket://127.0.0.1:" + std::to_string(free_port())});
    ASSERT_EQ(added.status, 0) << added.err;
    for (int job = 0; job < 2; ++job) {
        const auto sent = run({SORVANE_PRINTER_APP_PATH, "submit", "-d", "refusing", document_.string()});
        ASSERT_EQ(sent.status, 0) << sent.err;
    }
    // PAPPL writes its state, and each job's attributes beside its document, on its next beat
    // after a change: a job is kept from then on.
    const auto kept = [&] {
        bool attributes = false;
        for (const auto& entry : fs::directory_iterator(home_.path() / "spool")) {
            const std::string name = entry.path().filename().string();
            attributes |= name.starts_with("p00002j000000002") && name.ends_with(".ipp");
        }
        return attributes && sorvane_test::read_file(home_.path() / "app.state").find("id=\"2\"") != std::string::npos;
    };
    ASSERT_TRUE(sorvane_test::wait_until(kept, 30s));
    // SIGKILL cannot be caught, so the server has no chance to save anything on its way out; what
    // comes back is what was already on disk.
    ASSERT_TRUE(server_->signal(SIGKILL));
    // The output ends once the process is gone, and the port must be free again before start()
    // asks for the same one.
    ASSERT_TRUE(server_->wait_for_output_end(30s));
    start();
    ASSERT_TRUE(server_ && server_->started()) << "the server did not start again";
    sorvane_test::ProgramRun jobs;
    {
        // PAPPL 1.3's listing sub-commands leave their connection unfreed.
        const char* asan = std::getenv("ASAN_OPTIONS");
        // Added after the options already set, so a=1 becomes a=1:detect_leaks=0, and an unset or
        // empty variable gives detect_leaks=0 alone. The enclosing block limits it to this one
        // command.
        const sorvane_test::ScopedEnv no_leak_check(
            "ASAN_OPTIONS", (asan && *asan ? std::string(asan) + ":" : std::string()) + "detect_leaks=0");
        jobs = run({SORVANE_PRINTER_APP_PATH, "jobs", "-d", "refusing"});
    }
    EXPECT_EQ(jobs.status, 0) << jobs.err;
    // Job 1 is taken up again at once while job 2 waits behind it, so the two jobs show different
    // states although both were restored.
    EXPECT_NE(jobs.out.find("1 processing"), std::string::npos) << jobs.out;
    EXPECT_NE(jobs.out.find("2 pending"), std::string::npos) << jobs.out;
    expect_answering();
}

// The server's files are its own, and its log says nothing untrue about the printer's state.
TEST_F(PrinterAppAccess, TheServersFilesAreItsOwn) {
    // The mask 07777 keeps the setuid, setgid and sticky bits, so an extra one fails the
    // comparison as well. A path that cannot be read gives -1, which equals no mode.
    const auto mode = [](const fs::path& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? int(info.st_mode & 07777) : -1;
    };
    EXPECT_EQ(mode(home_.path() / "spool"), 0700);
    // The server writes its state some time after a change, so the file may not be there yet when
    // the test begins.
    ASSERT_TRUE(sorvane_test::wait_until([&] { return fs::exists(home_.path() / "app.state"); }, 30s));
    // The server's umask of 077 takes the group's and others' bits away from every file it
    // creates: 0666 becomes 0600.
    EXPECT_EQ(mode(home_.path() / "app.state"), 0600);
    EXPECT_EQ(server_->err().find("Driver does not support status updates."), std::string::npos);
    const auto version = run({SORVANE_PRINTER_APP_PATH, "--version"});
    // Compares the name and the space after it, and leaves the version itself open so that a new
    // release does not break the test.
    EXPECT_EQ(version.out.substr(0, std::string(server_name).size() + 1), std::string(server_name) + " ");
}

}  // namespace
