#pragma once
// The converter's steps with the memory they work in passed in, so that LabelConverter can
// keep it from one label to the next; the one-shot functions of zpl.hpp call the same code.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "encode_internal.hpp"
#include "sorvane/zpl.hpp"

namespace sorvane_zpl {

// prepare_label_image, written into `label`; `diffusion` holds the error-diffusion rows.
void prepare_label_image_into(const sorvane_core::Image& source, const ConvertOptions& options, SourceScale scale,
                              sorvane_core::Image& label,
                              std::vector<float>& diffusion);

// What encoding one label needs besides its document.
struct EncodeBuffers {
    EncodeBuffers();
    ~EncodeBuffers();
    EncodeBuffers(const EncodeBuffers&) = delete;
    EncodeBuffers& operator=(const EncodeBuffers&) = delete;

    PackedBitmap packed;
    std::vector<std::uint8_t> compressed;
    std::string data;  // the graphic field's data text
    // A zlib stream set up once and reset for every label: setting one up allocates and
    // clears about a quarter of a megabyte.
    struct Deflater;
    std::unique_ptr<Deflater> deflater;
};

// image_to_zpl, the document written into `document` (its previous text replaced).
[[nodiscard]] ZplResult<void> encode_document(const sorvane_core::Image& label, const ConvertOptions& options,
                                              EncodeBuffers& buffers, std::string& document);

}  // namespace sorvane_zpl
