// What a printer's answer makes of its printer-state-reasons, and which devices are asked.

#include <gtest/gtest.h>

#include "printer_status.hpp"

namespace {

using sorvane_cups::PrinterCondition;
using sorvane_printer_app::report_reasons;
using sorvane_printer_app::socket_target;

TEST(PrinterStatus, EachConditionBecomesItsReason) {
    struct Row {
        const char* what;
        sorvane_cups::PrinterReport report;
        unsigned reasons;
    };
    const Row rows[] = {
        {"ready", {true, {}}, PAPPL_PREASON_NONE},
        {"no answer", {false, {}}, PAPPL_PREASON_OFFLINE},
        {"paper out", {true, {PrinterCondition::MediaEmpty}}, PAPPL_PREASON_MEDIA_EMPTY},
        {"head open", {true, {PrinterCondition::HeadOpen}}, PAPPL_PREASON_COVER_OPEN},
        {"ribbon out", {true, {PrinterCondition::RibbonEmpty}}, PAPPL_PREASON_MARKER_SUPPLY_EMPTY},
        {"paused", {true, {PrinterCondition::Paused}}, PAPPL_PREASON_OFFLINE},
        {"paper low", {true, {PrinterCondition::MediaLow}}, PAPPL_PREASON_MEDIA_LOW},
        {"too hot", {true, {PrinterCondition::HeadTooHot}}, PAPPL_PREASON_OTHER},
        {"paper out, paused",
         {true, {PrinterCondition::MediaEmpty, PrinterCondition::Paused}},
         PAPPL_PREASON_MEDIA_EMPTY | PAPPL_PREASON_OFFLINE},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(unsigned(report_reasons(row.report)), row.reasons);
        // Every reason set from a report is one the next report can clear.
        EXPECT_EQ(unsigned(report_reasons(row.report)) & ~sorvane_printer_app::status_reasons, 0u);
    }
}

TEST(PrinterStatus, OnlySocketDevicesAreAsked) {
    struct Row {
        const char* uri;
        std::optional<std::string> target;
    };
    const Row rows[] = {
        {"socket://10.0.0.5", "10.0.0.5:9100"},
        {"socket://10.0.0.5:6101", "10.0.0.5:6101"},
        {"socket://zebra.local:9100/?contimeout=30", "zebra.local:9100"},
        {"socket://[fe80::1]", "[fe80::1]:9100"},
        {"socket://[fe80::1]:9101", "[fe80::1]:9101"},
        {"socket://", std::nullopt},
        {"socket://host:", std::nullopt},
        {"usb://Zebra/ZD420?serial=1", std::nullopt},
        {"file:///dev/null", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.uri);
        EXPECT_EQ(socket_target(row.uri), row.target);
    }
}

}  // namespace
