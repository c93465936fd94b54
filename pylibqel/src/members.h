#pragma once
// Member bindings shared by the module classes: constants read with the
// interpreter lock, and library methods run as counted calls without it.

#include "pylibqel.h"

#include "liveness.h"

namespace pylibqel {

/// A constant of a live module, read with the lock (no bus access).
template <class T, class V>
auto liveField(V T::*field) {
    return [field](T* self) { return liveModule(self).*field; };
}

/// A module method as a Python method of the same parameters: a counted
/// call without the lock (see released).
template <class T, class R, class... A>
auto releasedMethod(R (T::*method)(A...)) {
    return [method](T* self, A... args) -> R {
        return released(self, [&](T& module) -> R { return (module.*method)(args...); });
    };
}
template <class T, class R, class... A>
auto releasedMethod(R (T::*method)(A...) const) {
    return [method](T* self, A... args) -> R {
        return released(self, [&](const T& module) -> R { return (module.*method)(args...); });
    };
}

}  // namespace pylibqel
