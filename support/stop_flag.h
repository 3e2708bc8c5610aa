// The stop flags of the library's API are plain bools, set by a signal
// handler or another thread while a loop polls them: every access goes
// through an atomic reference, so that the compiler neither caches the
// flag nor tears the access.
#ifndef VALDOR_SUPPORT_STOP_FLAG_H
#define VALDOR_SUPPORT_STOP_FLAG_H

#include <atomic>

static_assert(std::atomic_ref<bool>::is_always_lock_free, "a stop flag is set from a signal handler");

// False for a null flag: no flag means nobody can ask for a stop.
inline bool StopRequested(const bool* flag)
{
    // atomic_ref cannot refer to a const object; loading writes nothing.
    return flag != nullptr && std::atomic_ref<bool>(*const_cast<bool*>(flag)).load();
}

inline void RequestStop(bool* flag)
{
    std::atomic_ref<bool>(*flag).store(true);
}

#endif
