#ifndef SERVICE_INCLUDED
#define SERVICE_INCLUDED

/*
 * The service: the HTTP connectors of the server grouped with its one engine. The
 * service owns its connectors; the engine owns the service. A null service is the
 * assertion "S" ("S && *S" for the free).
 */

typedef struct Service_S *Service_T;
typedef struct Engine_S *Engine_T;
typedef struct HttpConnector_S *HttpConnector_T;
typedef struct List_S *List_T;

/* A service without a name, an engine or connectors */
Service_T Service_new(void);
/* Frees every connector, the name and the connector list, and clears *S */
void Service_free(Service_T *S);

/* engine non-null ("engine"); not owned */
void Service_setEngine(Service_T S, Engine_T engine);
Engine_T Service_getEngine(Service_T S);
/* Display name, copied; null clears it */
void Service_setName(Service_T S, const char *name);
const char *Service_getName(Service_T S);

/* connector non-null ("connector"): gives it the service's engine and inserts it first,
 * taking ownership */
void Service_addConnector(Service_T S, HttpConnector_T connector);
/* The connectors, the most recently added first */
List_T Service_getConnectors(Service_T S);

/* Debug line "Service started\n", then starts every connector in list order */
void Service_start(Service_T S);
/* Graceful stop: every connector stops accepting, then finishes its requests in progress
 * within its grace time (HttpConnector_drain) */
void Service_drain(Service_T S);
/* Stops every connector in list order, then debug line "Service stopped\n" */
void Service_stop(Service_T S);

#endif
