#ifndef VELMORA_BRIDGE_TESTING_RECORD_READER_H
#define VELMORA_BRIDGE_TESTING_RECORD_READER_H

// Reading back what the recording ServerPubSub received, at a cost in proportion to what arrived.
//
// The service appends each call to its records and begins a new epoch at every clear(). A reader
// keeps a copy of the records of one epoch (Recording) and brings it up to date by asking only for
// the records past its end, a few thousand per Java call, flattened into one String[] (the
// service's callRecords). When the epoch has changed, the copy starts again from the first record.
// Waiting for news is a wait inside Java on the service's lock (awaitCalls), woken by each new
// record and by clear(), so no one polls.
//
// A Recording is not shared between threads: the kit keeps one per thread that reads. Every
// member makes its Java calls on the calling thread, which must be attached and have no exception
// pending; a Java exception of these calls is thrown on as KitError.

#include <velmora_bridge/testing/ServiceKit.h>

#include <jni.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace velmora_bridge::testkit::detail {

// The records of one epoch as far as they were read.
struct Recording {
    // The epoch the calls belong to; nothing before the first read.
    std::optional<std::uint64_t> epoch;
    std::vector<ServiceCall> calls;
};

class RecordReader {
public:
    // Looks the service's reading methods up; `service` is a global reference that outlives the
    // reader.
    RecordReader(JNIEnv* env, jclass service);

    // Brings the recording up to the service's records as they are now.
    void refresh(JNIEnv* env, Recording& recording) const;

    // The calls of initialize since the class was loaded.
    std::vector<ServiceCall> initializeCalls(JNIEnv* env) const;

    // Waits up to `timeout` until the service holds a record past the recording's end or a new
    // epoch has begun; true when so.
    bool awaitMore(JNIEnv* env, const Recording& recording,
                   std::chrono::milliseconds timeout) const;

private:
    // Appends to `calls` the records from `from` on, up to a batch, through `method`; gives the
    // epoch the service reported and the number of records read.
    std::pair<std::uint64_t, std::size_t> readBatch(JNIEnv* env, jmethodID method, std::size_t from,
                                                    std::vector<ServiceCall>& calls) const;

    jclass m_service;
    jmethodID m_callRecords;
    jmethodID m_initializeRecords;
    jmethodID m_awaitCalls;
};

} // namespace velmora_bridge::testkit::detail

#endif
