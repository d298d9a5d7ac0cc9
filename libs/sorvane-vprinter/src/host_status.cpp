// The printer's answers to the host status queries, in the forms of Zebra's "ZPL II
// Programming Guide" (the ~HS and ~HQ command pages):
//
// ~HS: three strings, each <STX> ... <ETX><CR><LF>:
//   1: aaa,b,c,dddd,eee,f,g,h,iii,j,k,l   communication settings, paper out, pause, label
//      length in dots, formats in the buffer, buffer full, diagnostic mode, partial format,
//      unused 000, corrupt RAM, under temperature, over temperature
//   2: mmm,n,o,p,q,r,s,t,uuuuuuuu,v,www   function settings, unused, head up, ribbon out,
//      thermal transfer mode, print mode, print width mode, label waiting, labels remaining,
//      format while printing (always 1), graphics stored
//   3: xxxx,y                              password, static RAM installed
// ~HQES: <STX><CR><LF>, "PRINTER STATUS", then ERRORS and WARNINGS lines each holding a flag
//   (1 when any bit is set) and two groups of eight hexadecimal digits (group 2, group 1), then
//   <ETX><CR><LF>. Group 1 error bits: 1 media out, 2 ribbon out, 4 head open.
//
// A pause is no error: ~HQES of a paused printer shows no error flag; ~HS carries it. Many
// printers stay silent on ~HS while paper is out or the head is open; answering with the flag
// set is what a status check can be tested against, and what newer firmware does.

#include "sorvane/vprinter.hpp"

namespace sorvane_vprinter {

std::optional<PrinterState> parse_printer_state(std::string_view text) {
    if (text == "ready") return PrinterState::Ready;
    if (text == "paper-out") return PrinterState::PaperOut;
    if (text == "head-open") return PrinterState::HeadOpen;
    if (text == "paused") return PrinterState::Paused;
    if (text == "ribbon-out") return PrinterState::RibbonOut;
    return std::nullopt;
}

std::string host_query_reply(HostQuery query, PrinterState state, std::uint32_t label_length_dots) {
    const auto flag = [&](PrinterState s) { return state == s ? "1" : "0"; };
    const std::string stx = "\x02", etx = "\x03", crlf = "\r\n";
    if (query == HostQuery::HostStatus) {
        std::string length = std::to_string(std::min<std::uint32_t>(label_length_dots, 9999));
        length.insert(0, 4 - length.size(), '0');
        const char* thermal_transfer = state == PrinterState::RibbonOut ? "1" : "0";
        return stx + "030," + flag(PrinterState::PaperOut) + "," + flag(PrinterState::Paused) + "," + length +
               ",000,0,0,0,000,0,0,0" + etx + crlf + stx + "001,0," + flag(PrinterState::HeadOpen) + "," +
               flag(PrinterState::RibbonOut) + "," + thermal_transfer + ",2,6,0,00000000,1,000" + etx + crlf + stx +
               "1234,0" + etx + crlf;
    }
    unsigned errors = 0;
    if (state == PrinterState::PaperOut) errors = 0x1;
    if (state == PrinterState::RibbonOut) errors = 0x2;
    if (state == PrinterState::HeadOpen) errors = 0x4;
    char group1[9];
    std::snprintf(group1, sizeof group1, "%08X", errors);
    return stx + crlf + "PRINTER STATUS" + crlf + "   ERRORS:         " + (errors ? "1" : "0") + " 00000000 " + group1 +
           crlf + "   WARNINGS:       0 00000000 00000000" + crlf + etx + crlf;
}

}  // namespace sorvane_vprinter
