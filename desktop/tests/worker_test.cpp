// The window's commands in worker processes: the frames both sides read, and the real worker
// program given a page that renders without end.

#include <signal.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "sorvane_test/pdf_writer.hpp"
#include "sorvane_test/scoped_env.hpp"
#include "sorvane_test/temp_dir.hpp"
#include "worker.hpp"

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using sorvane_desk_shell::decode_reply;
using sorvane_desk_shell::encode_reply;
using sorvane_desk_shell::Worker;
using sorvane_desk_shell::WorkerRequest;

namespace {

// Builds a reply by hand: four length bytes in the machine's own order, then the body. The length
// leaves out its own four bytes, so "{nope" has length 5 and makes a 9-byte frame. This lets the
// tests send bodies that are not valid replies.
std::string frame(const std::string& body) {
    std::string framed(4, '\0');
    const auto length = static_cast<std::uint32_t>(body.size());
    std::memcpy(framed.data(), &length, 4);
    return framed + body;
}

// On Linux the exit code sits in the second byte of the status and a signal in the low seven bits:
// exited(3) is 768, killed(SIGKILL) is 9.
int exited(int status) { return status << 8; }  // as waitpid reports an exit status
int killed(int signal) { return signal; }        // ... and a death by a signal

TEST(WorkerReply, ReadsWhatTheWorkerOrItsGuardsWrote) {
    struct Case {
        const char* name;
        std::string bytes;
        int status;
        std::expected<ordered_json, std::string> expected;
    };
    const std::string no_answer_killed = "The document worker ended without an answer (killed by signal 9).";
    // A complete, well-formed frame decides the answer even when the exit status is 1, as for the
    // page given up. Anything else falls back to a sentence made from the status: no bytes, a
    // frame cut after 9 bytes, one byte too many, a body that is not JSON, or "ok" without a
    // result.
    const Case cases[] = {
        {"a result", encode_reply(ordered_json{{"pageCount", 5}}), exited(0), ordered_json{{"pageCount", 5}}},
        {"no result", encode_reply(ordered_json(nullptr)), exited(0), ordered_json(nullptr)},
        {"the command's error", encode_reply(std::unexpected(std::string("Unknown command: x"))), exited(0),
         std::unexpected(std::string("Unknown command: x"))},
        // Written by the page clock's signal handler, byte for byte the browser host's reply.
        {"a page given up",
         frame(R"({"error":"Page 3 took longer than 60 seconds to render.","helperOk":true,"ok":false})"), exited(1),
         std::unexpected(std::string("Page 3 took longer than 60 seconds to render."))},
        {"nothing, killed", "", killed(SIGKILL), std::unexpected(no_answer_killed)},
        {"nothing, an exit status", "", exited(3),
         std::unexpected(std::string("The document worker ended without an answer (exit status 3)."))},
        {"cut short", encode_reply(ordered_json{{"a", 1}}).substr(0, 9), killed(SIGKILL),
         std::unexpected(no_answer_killed)},
        {"a frame and more", encode_reply(ordered_json(1)) + "x", killed(SIGKILL), std::unexpected(no_answer_killed)},
        {"not JSON", frame("{nope"), killed(SIGKILL), std::unexpected(no_answer_killed)},
        {"ok without a result", frame(R"({"ok":true})"), killed(SIGKILL), std::unexpected(no_answer_killed)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_reply(c.bytes, c.status), c.expected);
    }
}

TEST(WorkerRequest, ComesThroughWholeOrIsRefused) {
    // The requests cover a path with a space and non-ASCII letters, a chosen file present and
    // absent, and arguments that are an object, an empty object or null.
    const WorkerRequest requests[] = {
        {"render_pdf_page", {{"path", "/a b/ünï.pdf"}, {"pageIndex", 2}}, "/usr/bin/sorvane-desk", std::nullopt},
        {"choose_pdf", nlohmann::json::object(), "/usr/bin/sorvane-desk", "/home/u/LABEL.PDF"},
        {"bootstrap_state", nullptr, "", std::nullopt},
    };
    for (const auto& request : requests) {
        SCOPED_TRACE(request.command);
        EXPECT_EQ(sorvane_desk_shell::decode_request(sorvane_desk_shell::encode_request(request)), request);
    }
    // In turn: no text, an array instead of an object, a missing "chosen" key, a command that is a
    // number, and a chosen file that is a number. The third shows that "chosen" must be there even
    // when it is null.
    for (const char* text : {"", "[]", R"({"command":"x","args":{},"executable":"/p"})",
                             R"({"command":1,"args":{},"executable":"/p","chosen":null})",
                             R"({"command":"x","args":{},"executable":"/p","chosen":5})"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(sorvane_desk_shell::decode_request(text),
                  std::unexpected(std::string("The document worker received a malformed request.")));
    }
}

// The real worker program, with its own HOME and TMPDIR.
class WorkerProgram : public ::testing::Test {
protected:
    // The environment variables already name these directories, since the members are built before
    // SetUp runs; the directories must exist before a worker starts. A failed ASSERT here keeps
    // the test body from running.
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        fs::create_directories(dir_ / "home");
        fs::create_directories(dir_ / "tmp");
        sorvane_test::write_file(dir_ / "endless.pdf", sorvane_test::endless_page_pdf());
    }
    WorkerRequest render(const fs::path& path) const {
        return {"render_pdf_page", {{"path", path.string()}, {"pageIndex", 0}}, "/usr/bin/sorvane-desk", std::nullopt};
    }

    // The order of these members matters: home_ and tmp_ read dir_ in their initialisers, so it
    // must come first. Destruction runs in reverse, so the worker goes before the environment is
    // restored and the directory goes last.
    sorvane_test::TempDir dir_{"sorvane-worker"};
    sorvane_test::ScopedEnv home_{"HOME", (dir_ / "home").string()};
    sorvane_test::ScopedEnv tmp_{"TMPDIR", (dir_ / "tmp").string()};
    Worker worker_{SORVANE_WORKER_PATH};
};

// The page clock ends the worker, not the caller: the message names the page and the time,
// and the next command gets its answer.
TEST_F(WorkerProgram, AnEndlessPageIsGivenUpAndTheNextCommandAnswered) {
    // The limit must be set before run starts the worker. Page index 0 is reported as "Page 1".
    const sorvane_test::ScopedEnv seconds("SORVANE_PAGE_SECONDS", "1");
    EXPECT_EQ(worker_.run(render(dir_ / "endless.pdf")),
              std::unexpected(std::string("Page 1 took longer than 1 seconds to render.")));
    sorvane_test::write_file(dir_ / "plain.pdf", sorvane_test::make_pdf({{288, 432, 0, {{10, 10, 100, 50}}}}));
    // The same Worker object is used again, still under the one-second limit, to show that giving
    // up a page leaves it usable.
    const auto plain = worker_.run(render(dir_ / "plain.pdf"));
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ((*plain)["pageCount"], 1);
    EXPECT_EQ(worker_.run({"no_such_command", nullptr, "", std::nullopt}),
              std::unexpected(std::string("Unknown command: no_such_command")));
    // TMPDIR points here, so a temporary file left behind by the worker that was cut off would
    // show up.
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

// Closing the window ends the worker that runs, whatever it is doing, and starts no other.
TEST_F(WorkerProgram, StopEndsTheRunningWorkerAndRefusesMore) {
    // The page clock must not end the worker first, because the test expects its death to come
    // from stop().
    const sorvane_test::ScopedEnv no_bound("SORVANE_PAGE_SECONDS", "0");
    // run blocks until the worker ends, so it needs its own thread while this one watches and
    // calls stop().
    auto running = std::async(std::launch::async, [&] { return worker_.run(render(dir_ / "endless.pdf")); });
    // Once the worker is ours and running: a child of this process named after the program.
    const auto worker_runs = [] {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            // Entries that are not processes, or processes that have just ended, give no readable
            // stat; the extraction below then fails and the entry is skipped.
            std::ifstream stat(entry.path() / "stat");
            std::string pid, name, state;
            pid_t parent = 0;
            // The fields are pid, name in parentheses, state and parent pid. Linux keeps 15
            // characters of the name, so sorvane-desk-worker would show as (sorvane-desk-wo). The
            // name matters as well as the parent: a forked child carries this test's name until it
            // executes the worker program.
            if (stat >> pid >> name >> state >> parent && parent == ::getpid() &&
                name == "(" + std::string(sorvane_desk_shell::WORKER_PROGRAM).substr(0, 15) + ")") {
                return true;
            }
        }
        return false;
    };
    // Polls every 10 ms for up to 60 seconds, since stopping before the worker runs would test a
    // different path.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!worker_runs() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(worker_runs());
    worker_.stop();
    // Signal 15 is SIGTERM. The worker wrote no frame, so the caller gets the sentence made from
    // its wait status.
    EXPECT_EQ(running.get(),
              std::unexpected(std::string("The document worker ended without an answer (killed by signal 15).")));
    // The refusal lasts: a later run on the same object gets this message instead of a new worker.
    EXPECT_EQ(worker_.run(render(dir_ / "endless.pdf")), std::unexpected(std::string("The window is closing.")));
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST(Worker, AMissingProgramIsNamed) {
    Worker worker("/nonexistent/sorvane-desk-worker");
    // The constructor accepts the path; the failure comes back from run as an error holding the
    // path and the system's text for a missing file.
    EXPECT_EQ(worker.run({"bootstrap_state", nullptr, "", std::nullopt}),
              std::unexpected(std::string("Cannot start /nonexistent/sorvane-desk-worker: No such file or directory.")));
}

}  // namespace
