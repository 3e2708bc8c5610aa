#include "pacer.h"
#include "shell_command.h"


namespace {

std::string ShellCommand(const _command* data)
{
    std::string command = data->text;
    if (!vystup)
        command += " > /dev/null";
    return command;
}

void PrintTrace(const _command* data, const std::string& command, FILE* out)
{
    // One formatted print, so the line stays whole among the other
    // runners' output; print and flush under one hold of the stream's lock,
    // which every runner handed a run in the same sweep wants at once.
    flockfile(out);
    fprintf(out, "Thread_%d (next_run: %lld) : %d \"%s\" \n", data->index, data->next_run.load(),
            static_cast<int>(sekundy.load()), command.c_str());
    fflush(out);
    funlockfile(out);
}

void RunShell(_command* data, const std::string& command)
{
    // The exit status does not matter: a failed command simply ends its run.
    (void)RunShellCommand(command);
    data->thread_alieve = false;
}

} // namespace

void MyThread::NastavUkonceni(bool* _ukonci)
{
    ukonci = _ukonci;
}

int MyThread::RunOnce(_command* record)
{
    std::unique_lock<std::mutex> lock(mutex_);
    pending_ = true;
    if (running_) {
        // Woken after the unlock, the runner finds the mutex free rather
        // than blocking on it at once.
        lock.unlock();
        handed_.notify_one();
        return 0;
    }
    quit_ = false;
    const int rc = Start(record);
    running_ = rc == 0;
    if (!running_)
        pending_ = false;
    return rc;
}

void MyThread::ExecuteThread(void* arg)
{
    _command* record = static_cast<_command*>(arg);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        handed_.wait(lock, [this] { return pending_ || quit_; });
        if (!pending_)
            return;
        pending_ = false;
        tracing_ = true;
        lock.unlock();
        // vlakno's steps, with the trace line reported as printed, so that
        // the shutdown's line can come after it.
        const std::string command = ShellCommand(record);
        PrintTrace(record, command, out);
        lock.lock();
        tracing_ = false;
        traced_.notify_all();
        lock.unlock();
        RunShell(record, command);
        lock.lock();
    }
}

void MyThread::WaitUntilTraced(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mutex_);
    traced_.wait_for(lock, limit, [this] { return !pending_ && !tracing_; });
}

void MyThread::BeforeStop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
    running_ = false;
    handed_.notify_one();
}

void vlakno(_command* data, FILE* out)
{
    const std::string command = ShellCommand(data);
    PrintTrace(data, command, out);
    RunShell(data, command);
}
