#ifndef VELMORA_BRIDGE_TESTS_FAULT_CONCURRENCY_SCENARIOS_H
#define VELMORA_BRIDGE_TESTS_FAULT_CONCURRENCY_SCENARIOS_H

// Scenarios of concurrent facade calls over the double; they also run under ThreadSanitizer.

namespace velmora_bridge::fault {

// 16 threads make their first facade call at once: one build, one initialize, and every thread's
// call uses the binding that it made.
void firstCallRace();

// Threads subscribe, publish and unsubscribe on shared channels at once: the facade's lock keeps
// each subscribe and unsubscribe whole, so the registry and the Java side agree at every step.
void concurrentUse();

// A build that throws while other first callers wait for it: the exception reaches its own caller
// only, and a waiter builds again.
void failedBuildWakesWaiters();

// Threads call at once while no class is bound and the clock stands still: one attempt per
// interval, however many calls, whether it finds no environment, no class, or binds the class; the
// calls that meet an attempt under way wait for its outcome.
void oneAttemptPerInterval();

// Two threads on which no JVM runs reach the gate of an attempt that is due at the same moment,
// each having read the due time: exactly one makes the attempt, and the other comes between
// attempts. While an attempt is under way, the status gives 0 as the time to the next attempt.
void oneWinnerAtTheDueTime();

// A thread whose every call came between attempts, and so never waited for an attempt or took the
// build's lock, calls once the main thread has bound the class: the build state alone must order
// what the build made before that call. The thread learns of the binding through a flag read with
// relaxed order, which orders nothing, so that ThreadSanitizer sees the bridge's own order only.
void betweenAttemptsCallerAfterBind();

// Threads whose slot at the exit gate cannot be allocated call at once, all in the slot that
// threads share: every call is counted, and the slot's depth comes back to zero, so that the exit
// finds no call inside.
void sharedSlotCounts();

// Eight threads publish while every publish raises, and a ninth reads the status all the while:
// each snapshot's last cleared exception is one exception's whole record, never the empty one once
// an exception has been recorded, its sequence never going back; at the end the record kept is
// the one with the highest sequence.
void clearedExceptionUnderWriters();

// Eight threads publish while every publish raises, and are stopped where they stand, over and
// over: each time a read of the status returns at once, with a whole record of one of them.
void clearedExceptionWithWritersStopped();

} // namespace velmora_bridge::fault

#endif
