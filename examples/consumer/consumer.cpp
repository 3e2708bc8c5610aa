// A program of the installation built against the installed library:
// it splits a line and beats its increment file once.
#include <generalfce.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main()
{
    Splitter fields("60;echo hello;0", ";");
    char path[] = "/tmp/generalfce-consumer-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return 1;
    const int counter = incFile(path);
    remove(path);
    printf("%zu fields, counter %d\n", fields.size(), counter);
    return fields.size() == 3 && counter == 1 ? 0 : 1;
}
