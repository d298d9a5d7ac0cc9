/*
 * Turns a print job's error into the user's message, asking the wrapped error where there is one,
 * and renames the file inside PDF errors.
 */
#include "sorvane/job.hpp"
#include "sorvane/overloaded.hpp"

namespace sorvane_job {

std::string PrintJobError::message() const {
    return std::visit(
        sorvane_core::overloaded{
            [](const Core& k) -> std::string { return k.inner.message(); },
            [](const Pdf& k) -> std::string { return k.inner.message(); },
            [](const Image& k) -> std::string { return k.inner.message(); },
            [](const Zpl& k) -> std::string { return k.inner.message(); },
            [](const EmptyPageSelection&) -> std::string { return "Choose at least one page to print."; },
        },
        kind_);
}

PrintJobError PrintJobError::for_file(std::string shown) const {
    // The new name reaches the wrapped PDF error; the other kinds come back as unchanged copies.
    if (const auto* pdf = std::get_if<Pdf>(&kind_)) return PrintJobError(Pdf{pdf->inner.for_file(std::move(shown))});
    return *this;
}

}  // namespace sorvane_job
