#pragma once
// Handing memory freed by closed connections back to the system: after a burst of connections
// the heap would otherwise keep their buffers resident.

namespace tdlib::async {

// Trims the heap a second from now, once for every call made before then: a burst of closes costs
// one pass over the heap. Runs on a thread of its own, so it does not depend on any runtime.
void release_freed_memory_soon();

}  // namespace tdlib::async
