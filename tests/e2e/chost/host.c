/* A host of Courel written in plain C against the installed header and library, built with
 * pkg-config: it prints every external event as "source TAB event TAB data" and ends on
 * SIGTERM. It has no event loop of its own, so Courel_ProcessEvents waits for the bus. */
#define _POSIX_C_SOURCE 200809L
#include <courel/courel.h>

#include <signal.h>
#include <stdio.h>
#include <string.h>

static volatile sig_atomic_t stopping = 0;

static void onTerm(int sig)
{
    (void)sig;
    stopping = 1;
}

static int registerProfileAs(void* object, const char* const* args, int count)
{
    (void)object;
    if (count != 1)
        return 450;
    printf("RegisterProfileAs\t%s\n", args[0]);
    fflush(stdout);
    return 0;
}

static int externalEvent(void* object, const char* const* args, int count)
{
    (void)object;
    if (count != 3)
        return 450;
    printf("%s\t%s\t%s\n", args[0], args[1], args[2]);
    fflush(stdout);
    return 0;
}

static CourelMember lookup(void* object, const char* name)
{
    (void)object;
    if (strcmp(name, "RegisterProfileAs") == 0)
        return registerProfileAs;
    if (strcmp(name, "ExternalEvent") == 0)
        return externalEvent;
    return NULL;
}

int main(void)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onTerm;
    sigaction(SIGTERM, &action, NULL);

    CourelInstance* instance = Courel_Create();
    if (!instance)
        return 1;
    CourelConnection connection;
    memset(&connection, 0, sizeof connection);
    connection.size = sizeof connection;
    connection.lookup = lookup;
    if (Courel_Init(instance, &connection) != COUREL_OK || Courel_Attach(instance) != COUREL_OK) {
        fprintf(stderr, "host: %s\n", Courel_LastError());
        return 1;
    }
    fprintf(stderr, "host: attached\n");
    while (!stopping)
        Courel_ProcessEvents(200);
    Courel_Done(instance);
    Courel_Release(instance);
    return 0;
}
