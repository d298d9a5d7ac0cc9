#include <type_traits>

#include "sorvane/job.hpp"

namespace sorvane_job {

std::string PrintJobError::message() const {
    return std::visit(
        [](const auto& k) -> std::string {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, EmptyPageSelection>) {
                return "Choose at least one page to print.";
            } else if constexpr (std::is_same_v<K, Image>) {
                return k.inner.message;
            } else {
                return k.inner.message();
            }
        },
        kind_);
}

}  // namespace sorvane_job
