#pragma once
// The edits the seeded fuzz drivers make to a text: random bytes, cuts, tokens of the format
// put in, runs repeated or taken out, digits. The draws come in a fixed order, so a seed
// gives the same inputs from run to run.

#include <algorithm>
#include <cstddef>
#include <random>
#include <span>
#include <string>

namespace sorvane_fuzz {

inline void apply_random_edits(std::string& data, std::mt19937_64& random, int edits,
                               std::span<const char* const> tokens) {
    for (int e = 0; e < edits && !data.empty(); ++e) {
        const std::size_t at = random() % data.size();
        switch (random() % 6) {
            case 0: data[at] = static_cast<char>(random()); break;
            case 1: data.resize(at); break;
            case 2: data.insert(at, tokens[random() % tokens.size()]); break;
            case 3: {
                const std::size_t length = std::min<std::size_t>(random() % 64, data.size() - at);
                data.insert(at, data.substr(at, length));
                break;
            }
            case 4: data.erase(at, std::min<std::size_t>(random() % 32, data.size() - at)); break;
            default: data[at] = static_cast<char>('0' + random() % 10); break;
        }
    }
}

}  // namespace sorvane_fuzz
