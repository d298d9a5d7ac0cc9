/*
 * Converts bytes to padded base64 text and back, both directions sharing one alphabet from which
 * the reverse table is built at compile time. Decoding is strict: it checks the symbols, then the
 * length, then the unused low bits of the last symbol, and returns the first problem as text
 * instead of partial bytes. Empty input gives empty output both ways.
 */
#include "sorvane/base64.hpp"

#include <array>

namespace sorvane_core {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of the alphabet, indexed by unsigned byte value. -1 marks a byte that is no symbol,
// "=" included, so padding in the middle fails the symbol check.
constexpr std::array<std::int8_t, 256> decode_table = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}();

std::string symbol_error(const char* what, unsigned char c, std::size_t offset) {
    return std::string(what) + " " + std::to_string(c) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One or two bytes remain, filled up with zero bits. The single byte 0x4D gives the values 19
    // and 16, so "TQ==".
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        const std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (rest == 2 ? std::uint32_t(bytes[i + 1]) << 8 : 0);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
    // Padding may only close the last quad: at most two "=", nothing after them.
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    const std::size_t data_len = text.size() - padding;
    // Runs before the length check, so a stray line break is reported with its offset and not as a
    // wrong length.
    for (std::size_t i = 0; i < data_len; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (decode_table[c] < 0) return std::unexpected(symbol_error("Invalid symbol", c, i));
    }
    if (text.size() % 4 != 0) return std::unexpected(std::string("Invalid input length."));
    if (padding > 0 && data_len % 4 < 2) return std::unexpected(std::string("Invalid padding."));

    std::vector<std::uint8_t> out;
    out.reserve(data_len / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data_len; ++i) {
        acc = (acc << 6) | static_cast<std::uint32_t>(decode_table[static_cast<unsigned char>(text[i])]);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    // Bits left over must be zero, or the text is not the canonical encoding of its bytes.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
        // "TR==" ends here: R is 17, whose low four bits are 0001, so byte 82 at offset 1 is
        // reported.
        const auto c = static_cast<unsigned char>(text[data_len - 1]);
        return std::unexpected(symbol_error("Invalid last symbol", c, data_len - 1));
    }
    return out;
}

}  // namespace sorvane_core
