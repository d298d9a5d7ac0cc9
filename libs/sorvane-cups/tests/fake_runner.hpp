#pragma once
// An in-process stand-in for the outside programs: canned results, and a record of each call.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sorvane/cups.hpp"

namespace sorvane_cups::testing {

struct Call {
    std::string program;
    std::vector<std::string> args;
    friend bool operator==(const Call&, const Call&) = default;
};

class FakeRunner final : public CommandRunner {
public:
    using Answer = std::expected<ProcessResult, std::string>;

    FakeRunner& on(const std::string& program, const std::vector<std::string>& args, Answer answer) {
        answers_[{program, args}] = std::move(answer);
        return *this;
    }
    // `lpstat -v` printing `out` with status 0.
    FakeRunner& devices(const std::string& out) { return on("lpstat", {"-v"}, exited(0, out)); }
    // `lpoptions -p QUEUE` listing `make_and_model` as its printer-make-and-model. A queue
    // without one answers as lpoptions does for a queue it cannot read (status 1).
    FakeRunner& model(const std::string& queue, const std::string& make_and_model) {
        return on("lpoptions", {"-p", queue}, exited(0, "copies=1 printer-make-and-model='" + make_and_model + "'\n"));
    }

    std::expected<ProcessResult, std::string> run(const std::string& program,
                                                  const std::vector<std::string>& args) const override {
        calls_.push_back({program, args});
        const auto it = answers_.find({program, args});
        if (it == answers_.end() && program == "lpoptions") return exited(1, "", "lpoptions: Unknown printer or class.\n");
        if (it == answers_.end()) {
            ADD_FAILURE() << "unexpected call of " << program;
            return std::unexpected("No such file or directory");
        }
        return it->second;
    }

    const std::vector<Call>& calls() const { return calls_; }

    static ProcessResult exited(int code, std::string out = {}, std::string err = {}) {
        return ProcessResult{code, false, std::move(out), std::move(err)};
    }
    static ProcessResult killed(int signal, std::string out = {}, std::string err = {}) {
        return ProcessResult{signal, true, std::move(out), std::move(err)};
    }

private:
    std::map<std::pair<std::string, std::vector<std::string>>, Answer> answers_;
    mutable std::vector<Call> calls_;
};

}  // namespace sorvane_cups::testing
