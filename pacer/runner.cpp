#include "pacer.h"
#include "diagnostics.h"
#include "shell_command.h"

#include <malloc.h>
#include <pthread.h>

#include <cerrno>

namespace {

void PrintTrace(const _command* data, FILE* out, int32_t second)
{
    // One formatted print, so the line stays whole among the other
    // runners' output; print and flush under one hold of the stream's lock,
    // which every runner handed a run in the same sweep wants at once.
    flockfile(out);
    fprintf(out, "Thread_%d (next_run: %lld) : %d \"%s\" \n", data->index, data->next_run.load(),
            static_cast<int>(second), data->text.c_str());
    fflush(out);
    funlockfile(out);
}

int SetDefaultStack(size_t bytes)
{
    pthread_attr_t attributes;
    int rc = pthread_attr_init(&attributes);
    if (rc != 0)
        return rc;
    rc = pthread_attr_setstacksize(&attributes, bytes);
    if (rc == 0)
        rc = pthread_setattr_default_np(&attributes);
    pthread_attr_destroy(&attributes);
    return rc;
}

void* NothingToDo(void*)
{
    return nullptr;
}

// Whether a thread starts with the default stack as it is now: the C
// library carves the static TLS out of every thread's stack, and refuses
// (EINVAL) a stack it does not fit in.
int ProbeThread()
{
    pthread_t probe;
    const int rc = pthread_create(&probe, nullptr, NothingToDo, nullptr);
    if (rc == 0)
        pthread_join(probe, nullptr);
    return rc;
}

} // namespace

size_t LimitRunnerResources()
{
    // Runners take a run now and then and hardly allocate: one arena for
    // all, not one per runner thread (each reserving 64 MiB of a 64-bit
    // address space and keeping its own free memory). A tuning only: a
    // C library or sanitizer without it keeps its own way.
    (void)mallopt(M_ARENA_MAX, 1);

    // As the process's default rather than in the library's Thread, whose
    // other users keep glibc's. A sanitizer's thread state in TLS can take
    // more than the whole small stack: then the smallest power-of-two
    // multiple that starts, up to the default as it was.
    pthread_attr_t found;
    size_t original = 0;
    if (pthread_getattr_default_np(&found) == 0) {
        pthread_attr_getstacksize(&found, &original);
        pthread_attr_destroy(&found);
    }
    int rc = 0;
    for (size_t bytes = kRunnerStackBytes; original == 0 || bytes < original; bytes *= 2) {
        rc = SetDefaultStack(bytes);
        if (rc == 0)
            rc = ProbeThread();
        if (rc == 0)
            return bytes;
        if (rc != EINVAL)
            break;
    }
    if (original != 0)
        (void)SetDefaultStack(original);
    errno = rc;
    warnErrno("cannot give the runners a stack of %zu bytes", kRunnerStackBytes);
    return 0;
}

int MyThread::RunOnce(_command* record)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (state_ != RunState::idle)
        return EBUSY;
    state_ = RunState::handed;
    record->thread_alieve = true;
    if (started_) {
        // Woken after the unlock, the runner finds the mutex free rather
        // than blocking on it at once.
        lock.unlock();
        changed_.notify_all();
        return 0;
    }
    quit_ = false;
    const int rc = Start(record);
    started_ = rc == 0;
    if (!started_) {
        state_ = RunState::idle;
        record->thread_alieve = false;
    }
    return rc;
}

void MyThread::ExecuteThread(void* arg)
{
    _command* record = static_cast<_command*>(arg);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return state_ == RunState::handed || quit_; });
        // A run handed over before the stop still reaches its command.
        if (state_ != RunState::handed)
            return;
        state_ = RunState::tracing;
        lock.unlock();
        vlakno(record, *this);
        lock.lock();
    }
}

void MyThread::Traced()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        state_ = RunState::running;
    }
    changed_.notify_all();
}

void MyThread::Returned(_command* record)
{
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = RunState::idle;
    record->thread_alieve = false;
}

void MyThread::WaitUntilTraced(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, limit,
                      [this] { return state_ != RunState::handed && state_ != RunState::tracing; });
}

void MyThread::BeforeStop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
        started_ = false;
    }
    changed_.notify_all();
}

void vlakno(_command* data, MyThread& runner)
{
    PrintTrace(data, runner.out, runner.sekundy.load());
    runner.Traced();
    // The exit status does not matter: a failed command simply ends its
    // run. Without vystup the command's output would go nowhere.
    if constexpr (vystup)
        (void)RunShellCommand(data->text, runner.environment);
    else
        (void)RunShellCommand(data->text + " > /dev/null", runner.environment);
    runner.Returned(data);
}
