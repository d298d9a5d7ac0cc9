#pragma once
// Reads the barcodes of a decoded label with a real barcode reader (Debian's ZXingReader), and
// the barcodes each sample label carries from tests/data/labels.json.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "sorvane_test/run_program.hpp"
#include "sorvane_test/zpl_decoder.hpp"

namespace sorvane_test {

struct Barcode {
    std::string symbology;
    std::string bytes_hex;  // upper-case, space separated, as the reader prints them
    std::string rotation;
    friend bool operator<(const Barcode& a, const Barcode& b) {
        return std::tie(a.symbology, a.bytes_hex) < std::tie(b.symbology, b.bytes_hex);
    }
    // The same code read in another orientation is the same barcode.
    friend bool operator==(const Barcode& a, const Barcode& b) {
        return std::tie(a.symbology, a.bytes_hex) == std::tie(b.symbology, b.bytes_hex);
    }
};

inline std::string hex_bytes(const std::string& data) {
    std::string out;
    char buf[4];
    for (unsigned char c : data) {
        std::snprintf(buf, sizeof buf, "%02X", c);
        out += (out.empty() ? "" : " ") + std::string(buf);
    }
    return out;
}

// The barcodes on the first page of a sample file, from labels.json.
inline std::set<Barcode> expected_barcodes(const std::filesystem::path& fixtures, const std::string& file) {
    std::ifstream in(fixtures / "labels.json");
    const auto index = nlohmann::json::parse(in);
    std::set<Barcode> out;
    for (const auto& entry : index.at("files")) {
        if (entry.at("file") != file) continue;
        for (const auto& code : entry.at("barcodes").at(0))
            out.insert({code.at("symbology").get<std::string>(), hex_bytes(code.at("data").get<std::string>()), ""});
    }
    return out;
}

// Writes the label as a greyscale PGM with a white quiet zone around it.
inline void write_label_pgm(const DecodedLabel& label, std::uint32_t width, const std::filesystem::path& path) {
    const std::uint32_t margin = 40;
    const std::uint32_t w = width + 2 * margin, h = label.rows() + 2 * margin;
    std::string pixels(std::size_t(w) * h, '\xff');
    for (std::uint32_t y = 0; y < label.rows(); ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            if (label.black(x, y)) pixels[std::size_t(y + margin) * w + x + margin] = 0;
    std::ofstream out(path, std::ios::binary);
    out << "P5\n" << w << " " << h << "\n255\n" << pixels;
}

inline std::vector<Barcode> scan_barcodes(const std::filesystem::path& image) {
    // Debian's reader (1.4.0) aborts on an assertion when it merges a barcode found again
    // at a smaller scale; reading at full scale only avoids that and loses nothing here.
    const auto run = run_program({"/usr/bin/ZXingReader", "-noscale", image.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<Barcode> found;
    std::istringstream lines(run.out);
    std::string line;
    Barcode current;
    const auto value = [](const std::string& l) {
        const auto colon = l.find(':');
        const auto start = l.find_first_not_of(' ', colon + 1);
        return start == std::string::npos ? std::string() : l.substr(start, l.find_last_not_of(' ') + 1 - start);
    };
    while (std::getline(lines, line)) {
        if (line.starts_with("Bytes:")) current.bytes_hex = value(line);
        else if (line.starts_with("Format:")) current.symbology = value(line);
        else if (line.starts_with("Rotation:")) {
            current.rotation = value(line);
            found.push_back(current);
            current = {};
        }
    }
    return found;
}

// The barcodes found on `label` (print width `width` dots); `work` receives the image.
inline std::set<Barcode> scan_label(const DecodedLabel& label, std::uint32_t width, const std::filesystem::path& work) {
    const auto image = work / "label.pgm";
    write_label_pgm(label, width, image);
    const auto found = scan_barcodes(image);
    return {found.begin(), found.end()};
}

// Every expected barcode reads, upright, from the label.
inline void expect_barcodes_read(const DecodedLabel& label, const std::set<Barcode>& expected,
                                 const std::filesystem::path& pgm) {
    write_label_pgm(label, label.print_width, pgm);
    std::set<Barcode> read;
    for (const auto& b : scan_barcodes(pgm)) {
        read.insert(b);
        EXPECT_EQ(b.rotation, "0 deg") << b.symbology << " is not upright";
    }
    EXPECT_EQ(read.size(), expected.size());
    for (const auto& b : expected) EXPECT_TRUE(read.contains(b)) << b.symbology << " " << b.bytes_hex << " not read";
}

}  // namespace sorvane_test
