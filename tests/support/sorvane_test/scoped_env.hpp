#pragma once
// Sets one environment variable for the life of the object and then puts back what was there
// before (or unsets it again).

#include <stdlib.h>

#include <string>

namespace sorvane_test {

class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        const char* old = ::getenv(name);
        had_ = old != nullptr;
        old_ = had_ ? old : "";
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (had_) {
            ::setenv(name_.c_str(), old_.c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_, old_;
    bool had_ = false;
};

}  // namespace sorvane_test

namespace sorvane_test {

// Unsets one environment variable for the life of the object and then puts back what was
// there before.
class ScopedUnsetEnv {
public:
    explicit ScopedUnsetEnv(const char* name) : name_(name) {
        const char* old = ::getenv(name);
        had_ = old != nullptr;
        old_ = had_ ? old : "";
        ::unsetenv(name);
    }
    ~ScopedUnsetEnv() {
        if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
    }
    ScopedUnsetEnv(const ScopedUnsetEnv&) = delete;
    ScopedUnsetEnv& operator=(const ScopedUnsetEnv&) = delete;

private:
    std::string name_, old_;
    bool had_ = false;
};

// The XDG base variables this system reads unset, so its files go to their defaults under
// the test's own HOME whatever the machine running the tests has set.
struct ScopedXdgDefaults {
    ScopedUnsetEnv config{"XDG_CONFIG_HOME"};
    ScopedUnsetEnv state{"XDG_STATE_HOME"};
    ScopedUnsetEnv cache{"XDG_CACHE_HOME"};
    ScopedUnsetEnv data{"XDG_DATA_HOME"};
};

}  // namespace sorvane_test
