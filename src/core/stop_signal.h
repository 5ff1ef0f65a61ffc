#pragma once

struct RouterContext;

// SIGTERM and SIGINT ask for the orderly shutdown: the handler only writes to a pipe,
// and a watcher thread turns that into a stop of the router. Children keep the default
// dispositions (exec resets handled signals). 0 on success.
int installStopSignals();
// True once SIGTERM or SIGINT has arrived, before the shutdown has begun too (the start-up
// runs tools before the router can take the stop).
bool stopSignalReceived();
int startStopWatcher(RouterContext* router);
