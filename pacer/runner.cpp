#include "pacer.h"

#include <cstdlib>

void MyThread::NastavUkonceni(bool* _ukonci)
{
    ukonci = _ukonci;
}

int MyThread::RunOnce(_command* record)
{
    std::unique_lock<std::mutex> lock(mutex_);
    pending_ = true;
    if (running_) {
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
        lock.unlock();
        vlakno(record, out);
        lock.lock();
    }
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
    std::string command = data->text;
    if (!vystup)
        command += " > /dev/null";

    // One formatted print, so the line stays whole among the other
    // runners' output.
    fprintf(out, "Thread_%d (next_run: %lld) : %d \"%s\" \n", data->index, data->next_run.load(),
            static_cast<int>(sekundy.load()), command.c_str());
    fflush(out);

    // The exit status does not matter: a failed command simply ends its run.
    (void)system(command.c_str());

    data->thread_alieve = false;
}
