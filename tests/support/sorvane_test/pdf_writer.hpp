#pragma once
// Writes small, valid PDF files for tests: pages of any size and /Rotate, each with filled
// black rectangles given in PDF points (origin at the page's bottom-left corner).

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sorvane_test/file_text.hpp"

namespace sorvane_test {

struct PdfRect {
    double x, y, w, h;
};

struct PdfPage {
    double width = 288, height = 432;  // points
    int rotate = 0;
    std::vector<PdfRect> rects;
};

// A PDF file of the given objects (object n is objects[n - 1], the catalog first) with an
// exact cross-reference table, so readers take the file as written; `trailer_extra` goes into
// the trailer dictionary.
inline std::string pdf_from_objects(const std::vector<std::string>& objects, const std::string& trailer_extra = {}) {
    std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (auto off : offsets) {
        char entry[32];
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", off);
        out += entry;
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R " + trailer_extra +
           ">>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

inline std::string make_pdf(const std::vector<PdfPage>& pages) {
    std::vector<std::string> objects;  // object n is objects[n - 1]
    const std::size_t n = pages.size();
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    for (std::size_t i = 0; i < n; ++i) kids += std::to_string(3 + 2 * i) + " 0 R ";
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
    for (std::size_t i = 0; i < n; ++i) {
        const auto& p = pages[i];
        char box[128];
        std::snprintf(box, sizeof box, "[0 0 %g %g]", p.width, p.height);
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox " + std::string(box) + " /Rotate " +
                          std::to_string(p.rotate) + " /Contents " + std::to_string(4 + 2 * i) + " 0 R >>");
        std::string content = "0 g\n";
        for (const auto& r : p.rects) {
            char line[160];
            std::snprintf(line, sizeof line, "%g %g %g %g re f\n", r.x, r.y, r.w, r.h);
            content += line;
        }
        objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
    }
    return pdf_from_objects(objects);
}

// One page that renders without end: a tiling pattern whose cell is 2e-5 pt, billions of cells
// for a 4 x 6 inch page, all in one fill operator.
inline std::string endless_page_pdf() {
    const std::string content = "/Pattern cs /P1 scn 0 0 288 432 re f";
    const std::string cell = "0 0 0.00001 0.00001 re f";
    return pdf_from_objects({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 288 432] /Resources << /Pattern << /P1 5 0 R >> >> "
        "/Contents 4 0 R >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
        "<< /Type /Pattern /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 0.00002 0.00002] "
        "/XStep 0.00002 /YStep 0.00002 /Resources << >> /Length " + std::to_string(cell.size()) + " >>\nstream\n" +
            cell + "\nendstream",
    });
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace sorvane_test
