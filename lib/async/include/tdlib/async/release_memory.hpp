#pragma once
// Handing memory freed by closed connections back to the system: after a burst of connections
// the heap would otherwise keep their buffers resident.

namespace tdlib::async {

// Trims the heap a second from now, once for every call made before then: a burst of closes costs
// one pass over the heap. Runs on a thread of its own, so it does not depend on any runtime.
void release_freed_memory_soon();

// Ends the trimming, for a program about to exit: a pass still waiting for its second is dropped,
// one under way is finished, and the thread is joined, so none is left behind at exit (a thread
// that ended but was never joined is a leak to the tools that look for them). Calls of
// release_freed_memory_soon made afterwards, by connections closed in the teardown, do nothing.
void stop_releasing_freed_memory();

}  // namespace tdlib::async
