#include "sorvane_jpeg_guard.hpp"

#include <jerror.h>

namespace sorvane_jpeg_guard {

namespace {

Guard& guard_of(j_common_ptr cinfo) { return *reinterpret_cast<Guard*>(cinfo->err); }

// Replaces libjpeg's default, which prints the message and calls exit().
[[noreturn]] void error_exit(j_common_ptr cinfo) {
    Guard& guard = guard_of(cinfo);
    if (guard.message[0] == '\0') (*cinfo->err->format_message)(cinfo, guard.message);
    fail(cinfo, Fault::Library);
}

// Warnings pass (real files often carry a few stray bytes), except missing scan data: libjpeg
// would paint what is missing grey, and grey falls below the default threshold, so a cut file
// would print as a black block. Nothing is ever printed.
void emit_message(j_common_ptr cinfo, int level) {
    if (level >= 0) return;
    const int code = cinfo->err->msg_code;
    if (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER || code == JWRN_MUST_RESYNC) fail(cinfo, Fault::CutShort);
    ++cinfo->err->num_warnings;
}

void output_nothing(j_common_ptr) {}

// libjpeg reports progress at least once per scan while it reads a multi-scan file.
void limit_scans(j_common_ptr cinfo) {
    if (cinfo->is_decompressor && reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > max_scans) {
        fail(cinfo, Fault::TooManyScans);
    }
}

bool create(Guard& guard, jpeg_decompress_struct& cinfo) {
    if (setjmp(guard.jump)) return false;
    jpeg_create_decompress(&cinfo);
    return true;
}

}  // namespace

void fail(j_common_ptr cinfo, Fault fault) {
    Guard& guard = guard_of(cinfo);
    if (guard.fault == Fault::None) guard.fault = fault;
    std::longjmp(guard.jump, 1);
}

bool guarded_create(Guard& guard, jpeg_decompress_struct& cinfo) {
    cinfo.err = jpeg_std_error(&guard.manager);
    guard.manager.error_exit = error_exit;
    guard.manager.emit_message = emit_message;
    guard.manager.output_message = output_nothing;
    guard.progress.progress_monitor = limit_scans;
    if (!create(guard, cinfo)) return false;
    // jpeg_create_decompress clears everything but the error manager.
    cinfo.progress = &guard.progress;
    return true;
}

}  // namespace sorvane_jpeg_guard
