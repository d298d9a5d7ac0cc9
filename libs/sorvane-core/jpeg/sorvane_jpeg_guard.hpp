#pragma once
// One set of libjpeg error plumbing for every reader of JPEG data (image files, JPEG images
// inside PDF pages): libjpeg's failures leave through longjmp instead of printing and calling
// exit(), its messages print nothing, missing scan data fails instead of being painted grey,
// and a progressive file with absurdly many scans is refused before it makes decoding crawl.
// Internal: built into its own small library, so the core needs no libjpeg.
//
// setjmp is only ever called in guarded_run (and guarded_create), around steps made of C calls:
// a longjmp never skips a C++ destructor.

#include <csetjmp>
#include <cstddef>
#include <cstdio>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

namespace sorvane_jpeg_guard {

// Progressive files with more scans than this are refused: a real photo has about ten, and a
// few hundred bytes of repeated scans would otherwise keep the decoder busy for minutes while
// using no memory (so no other bound stops it).
inline constexpr int max_scans = 1000;

enum class Fault {
    None,
    Library,       // libjpeg's own error; its text is in message
    CutShort,      // scan data missing: the data ends early, a marker cuts a segment short, or a
                   // lost restart marker makes libjpeg skip ahead
    TooManyScans,  // more than max_scans progressive scans
};

struct Guard {
    jpeg_error_mgr manager{};  // first member: libjpeg hands back a pointer to it
    jpeg_progress_mgr progress{};
    std::jmp_buf jump;
    Fault fault = Fault::None;
    char message[JMSG_LENGTH_MAX] = {};  // the first of libjpeg's texts
};

// Ends the current guarded step with `fault`. For a reader's own callbacks (a source that runs
// dry) and for checks between libjpeg calls inside a guarded step.
[[noreturn]] void fail(j_common_ptr cinfo, Fault fault);

// Sets `cinfo` up under `guard` and creates the decompressor; false (with the fault in `guard`)
// when libjpeg fails, and then nothing needs destroying. Set cinfo.src afterwards.
[[nodiscard]] bool guarded_create(Guard& guard, jpeg_decompress_struct& cinfo);

// Runs `step`, which must consist of C calls only; false (with the fault in `guard`) when
// libjpeg gave up inside it.
template <class Step>
[[nodiscard]] bool guarded_run(Guard& guard, Step step) {
    if (setjmp(guard.jump)) return false;
    step();
    return true;
}

}  // namespace sorvane_jpeg_guard
