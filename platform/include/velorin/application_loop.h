// Serving on the application's own event loop: a program built on poll, epoll or a main loop of a
// toolkit runs the service loop from it, on its own thread, instead of the runtime's thread.
//
//   useApplicationLoop();                    // first, on the thread that runs the program's loop
//   ... register objects, look services up ...
//   for (;;) {                               // the program's loop
//       pollfd entry{serviceLoopDescriptor(), POLLIN, 0};
//       poll(&entry, 1, serviceLoopTimeout());  // with the program's own descriptors
//       if (!dispatchServiceLoop()) break;   // a stop was asked
//   }
//
// The thread that calls useApplicationLoop() is the service loop's thread from then on, for the
// process's life: every handler (with one handler thread, the default), death notice, name event,
// idle check and completion that the runtime runs on its loop's thread runs on it, inside
// dispatchServiceLoop(), and the runtime starts no thread of its own for them. A call that this
// thread makes outside dispatchServiceLoop() (the program's own code) or inside it (a handler
// calling out) waits on the calling thread and reads its own reply, as a handler on the runtime's
// loop thread does; while it waits, the loop serves nothing else (no other call, no notice, not
// even a call back from the peer it waits on, which then waits until the call's time limit: make
// callbacks one-way, or call from another thread).
//
// Calls that do not wait (IBinder::invokeAsync) complete inside dispatchServiceLoop(), and their
// time limits come due through serviceLoopTimeout(). A future of invokeFuture must not be waited
// for on the loop's thread: its answer is read there.
//
// With setHandlerThreads(n) for n above 1, handlers run on the runtime's "velorin-handler"
// threads as ever, and their replies go out on the next dispatchServiceLoop(): the process then
// has threads of the runtime, and handlers must guard what they share with the program's loop.
//
// A forked child has a runtime of its own, which runs on its own thread until the child calls
// useApplicationLoop() again.
#pragma once

#include "velorin/export.h"
#include "velorin/status.h"

namespace velorin {

// Makes the calling thread the service loop's thread: the application's loop runs the service loop
// from now on. Call it before anything that serves (registering, passing a callback, a death
// notice, a name watch, an idle stop): should the runtime's own thread be serving already, it
// stops, and what it served the calling thread serves from now on, as when a thread joins the loop.
// kOk (also when this thread called it before); kInvalidOperation when another thread runs the
// loop (joinServiceLoop(), or an earlier useApplicationLoop() on another thread), or when called
// from the runtime's own loop thread (a handler); a status of the system when the loop could not be
// made. joinServiceLoop() returns 1 once the application's loop runs the service loop.
VELORIN_API status_t useApplicationLoop();

// The service loop's descriptor, to watch for input (POLLIN, EPOLLIN, G_IO_IN): it is readable
// while calls, replies, notices or posted work wait for dispatchServiceLoop(). The same descriptor
// for the process's life; the runtime owns it (never close it). -1 before useApplicationLoop().
VELORIN_API int serviceLoopDescriptor();

// How long the loop's thread may wait before its next dispatchServiceLoop() though the descriptor
// stays quiet, in milliseconds, as poll() takes it: -1 when nothing is scheduled (wait for the
// descriptor alone), 0 when something is due now. The runtime's timers (time limits of calls made
// without waiting, the idle check, the wait of a claim for its ticket) come due this way. Read it
// again after every dispatchServiceLoop(): what is scheduled from anywhere else makes the
// descriptor readable first. -1 on any other thread.
VELORIN_API int serviceLoopTimeout();

// Does the work that is ready, without waiting, and returns: the timers due, one batch of what the
// descriptor reports (at most 64 events: a readable descriptor after it means more is ready), and
// the console's flush. Returns false once a stop was asked since the last call (stopServiceLoop(),
// SIGTERM or SIGINT after catchTerminationSignals(), an idle stop without a function of its own):
// the program ends its loop as joinServiceLoop() would return, or goes on, and the service loop
// serves again on the next call. Called on any thread other than the loop's, before
// useApplicationLoop(), or from inside a function it runs (a handler), it does nothing, says so on
// standard error (at a bounded rate) and returns true.
VELORIN_API bool dispatchServiceLoop();

}  // namespace velorin
