/* The connection object the test hosts give Courel: it answers RegisterProfileAs and prints
 * every external event as "source TAB event TAB data". A host that wants to look at each event
 * as well sets onEvent. */
#pragma once

#include <courel/courel.h>

#include <stdio.h>
#include <string.h>

static void (*onEvent)(void) = NULL;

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
    if (onEvent)
        onEvent();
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

/* A new instance with this connection, attached to NELK; NULL, the reason on stderr, when not. */
static CourelInstance* attachedInstance(void)
{
    CourelInstance* instance = Courel_Create();
    if (!instance)
        return NULL;
    CourelConnection connection;
    memset(&connection, 0, sizeof connection);
    connection.size = sizeof connection;
    connection.lookup = lookup;
    if (Courel_Init(instance, &connection) != COUREL_OK || Courel_Attach(instance) != COUREL_OK) {
        fprintf(stderr, "host: %s\n", Courel_LastError());
        return NULL;
    }
    fprintf(stderr, "host: attached\n");
    return instance;
}
