#pragma once
// The page's files, compiled into the program (a GResource bundle made from desktop/page at
// build time) and served from memory under "/" + their path inside that folder.

#include <glib.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sorvane_desk_shell {

struct BytesUnref {
    void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
using BytesPtr = std::shared_ptr<GBytes>;

struct Asset {
    BytesPtr bytes;        // never null
    std::string mime_type;  // with "; charset=utf-8" for text
};

// Asset path ("/index.html") -> its bytes. Copies share the bytes.
using AssetTable = std::map<std::string, Asset>;

// Every file of the compiled-in page bundle. The error names what could not be read.
[[nodiscard]] std::optional<AssetTable> load_compiled_assets(std::string* error);

// The media type served for a path, chosen by its extension (lower-cased);
// "application/octet-stream" when unknown.
[[nodiscard]] std::string mime_type_for(std::string_view path);

// The asset a request path names: the query and fragment are ignored and "/" means
// "/index.html". nullptr when there is none.
[[nodiscard]] const Asset* find_asset(const AssetTable& table, std::string_view request_path);

}  // namespace sorvane_desk_shell
