#pragma once
#include "engine/base/Result.h"

#include <cstdint>

// Threads are known by a nonzero id only; a process-wide registry keeps them until joined.
using ThreadId = uint32_t;
using ThreadFunction = void (*)(void*);

// Starts function(argument) on a new thread. 0 and the new id, or E_FAIL and id 0.
HRESULT StartThread(ThreadId* id, ThreadFunction function, void* argument);

// Waits without limit for the thread; sets the id to 0. E_FAIL for an unknown or already
// joined id, or when a thread would join itself.
HRESULT JoinThread(ThreadId* id);

// Lets the thread run on unjoined and forgets its id (a thread that ends its own object uses it
// on itself, since nobody waits for it). E_FAIL for an unknown id.
HRESULT DetachThread(ThreadId* id);

// The id of the calling thread when it was started through StartThread, else 0.
ThreadId CurrentThreadId();

// Threads started through StartThread that have not yet been joined (tests use it).
int RegisteredThreadCount();
