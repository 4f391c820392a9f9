/* A host that holds its own copy of ProbeState.c and loads the probe plug-in
 * (which holds another) at run time. Built, never run: the one-copy check must
 * refuse it. */
#include "ProbeState.h"

#include <dlfcn.h>

int main(int argc, char** argv)
{
    void* plugin = argc > 1 ? dlopen(argv[1], RTLD_NOW | RTLD_LOCAL) : 0;
    return plugin ? 0 : probeCount();
}
