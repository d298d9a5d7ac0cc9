#pragma once
// One lambda per alternative for std::visit. Every error type's message() visits its kinds
// with one of these, each lambda naming its kind's type and none generic: a kind left out
// then has no lambda to call, and the visit does not compile.

namespace sorvane_core {

template <class... F>
struct overloaded : F... {
    using F::operator()...;
};

}  // namespace sorvane_core
