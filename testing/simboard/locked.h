#pragma once
// Accessors of the simulated devices and board models, in one line each:
// tests read and preset their state from any thread while the board thread
// or a device call changes it, so every access takes the object's own lock.
//
//   SIMBOARD_LOCKED_GETTER(OldHistModel, mutex, uint32_t, tag, session_tag)
//   void OldHistModel::preset_ref(uint32_t word) { set_locked(mutex, ref, word); }

#include <mutex>
#include <utility>

/// Defines `type cls::name() const`, which returns `expr` evaluated under
/// `lockable` (a member mutex, or one reached through a member). A `type`
/// with a comma needs an alias.
#define SIMBOARD_LOCKED_GETTER(cls, lockable, type, name, expr) \
    type cls::name() const                                     \
    {                                                          \
        std::lock_guard simboard_locked_getter(lockable);      \
        return expr;                                           \
    }

namespace simboard {

/// `field = value` under `mutex`.
template <class Mutex, class Field, class Value>
void set_locked(Mutex& mutex, Field& field, Value&& value)
{
    std::lock_guard lock(mutex);
    field = std::forward<Value>(value);
}

}  // namespace simboard
