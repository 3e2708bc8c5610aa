#include "pacer.h"

#include <cstdlib>

void MyThread::NastavUkonceni(bool* _ukonci)
{
    ukonci = _ukonci;
}

void MyThread::ExecuteThread(void* arg)
{
    vlakno(static_cast<_command*>(arg), out);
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
