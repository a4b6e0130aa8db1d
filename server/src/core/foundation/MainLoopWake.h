#pragma once
// Ends the main loop's idle wait from any thread: whoever hands the main thread work (a console
// command, a database, HTTP, hashing or speech result, a web admin job, a termination signal)
// calls wake_main_loop() after the hand-over, and the loop, which polls the descriptor beside its
// host sockets while no peer is connected, runs its next pass at once instead of at the end of
// the wait. While the loop is busy a wake costs an atomic exchange and nothing else.
namespace QELMP::Server {

// Safe from any thread and from a signal handler (an atomic exchange and a write). Does nothing
// before main_loop_wake_fd() was first called.
void wake_main_loop() noexcept;

// The descriptor the loop polls for reading; made on the first call and open for the rest of the
// process (a late wake from a stopping thread then never writes into a reused descriptor). -1
// when the kernel gave none: the loop then waits out its bound.
int main_loop_wake_fd();

// Called by the loop when its poll saw the descriptor readable, before it takes the work: a wake
// after this makes the next poll return at once.
void take_main_loop_wakes() noexcept;

}  // namespace QELMP::Server
