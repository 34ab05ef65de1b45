#ifndef VELMORA_BRIDGE_TESTS_PUBLISHER_SEQUENCE_SERVICE_H
#define VELMORA_BRIDGE_TESTS_PUBLISHER_SEQUENCE_SERVICE_H

// The publisher's tests inside a real JVM: the JVM made with -Xcheck:jni and the sequence service
// of host/java on its class path (a ServerPubSub that checks the order of numbered messages
// without keeping them), and the service's figures read through JNI on the calling thread.
//
// A message of a test is "P S": producer P (0 to 63) and its sequence number S.

#include <velmora_bridge/BridgeStatus.h>
#include <velmora_bridge/publisher/Publisher.h>

#include <jni.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace velmora_bridge::publisher_test {

// Creates the process's JVM on the calling thread, which stays attached: -Xcheck:jni, the
// sequence jar on the class path, a 1 GiB heap collected by the serial collector (whose full
// collections stop every Java thread for as long as they take), then `extraOptions`.
JavaVM* startJvm(const std::vector<std::string>& extraOptions = {});

// The service's figures and requests, each a static call on the calling (attached) thread; a Java
// exception is taken and thrown as std::runtime_error.
class SequenceService {
public:
    SequenceService();
    ~SequenceService();
    SequenceService(const SequenceService&) = delete;
    SequenceService& operator=(const SequenceService&) = delete;

    // Forgets everything; publishes that come on a thread of another name count in otherThreads().
    void reset(const std::string& expectedThreadName) const;
    void setDelayMillis(long millis) const;
    // While holding, every publish that comes waits inside the service, once counted, until the
    // hold is cleared: the publisher's thread stays inside Java for as long as the test says.
    void setHolding(bool holding) const;
    std::int64_t held() const;
    // Waits until at least `count` publishes are held (each publisher's thread holds at most one),
    // up to `timeout`; whether they were.
    bool awaitHeld(std::int64_t count, std::chrono::milliseconds timeout) const;
    void setThrowing(bool throwing) const;
    void setCallingBack(bool callingBack) const;
    // Registers the native method that publish calls while calling back is set.
    void registerCallBack(void (*duringPublish)(JNIEnv*, jclass, jstring)) const;
    // Adds a shutdown hook that calls `duringShutdown` on a Java thread while DestroyJavaVM runs
    // the hooks; DestroyJavaVM waits there until it returns.
    void callDuringShutdown(void (*duringShutdown)(JNIEnv*, jclass)) const;

    std::int64_t received() const;
    std::int64_t malformed() const;
    std::int64_t receivedFrom(int producer) const;
    std::int64_t lastFrom(int producer) const;
    std::int64_t outOfOrderFrom(int producer) const;
    std::int64_t receivedOn(const std::string& channel) const;
    std::int64_t lastOn(const std::string& channel) const;
    std::int64_t outOfOrderOn(const std::string& channel) const;
    std::string lastThreadName() const;
    std::int64_t otherThreads() const;

    void startLongCollection(int liveMiB, int collections) const;
    bool collectionDone() const;
    std::int64_t collectionMillis() const;

private:
    std::int64_t longCall(const char* method) const;
    std::int64_t longCall(const char* method, int producer) const;
    std::int64_t longCall(const char* method, const std::string& channel) const;
    void voidCall(const char* method, const char* signature, jvalue argument) const;

    jclass m_class;
};

// The message of producer `producer` with sequence number `sequence`.
std::string message(int producer, std::int64_t sequence);
std::u16string wideMessage(int producer, std::int64_t sequence);

// The counts of a publisher, and their text for a failure message.
publisher::PublisherCounts countsOf(const publisher::Publisher& publisher);
std::string describe(const publisher::PublisherCounts& counts);

// The facade's publish calls (both overloads) as its status counts them now.
struct FacadePublishes {
    std::uint64_t calls = 0;
    std::uint64_t reachedJava = 0;
    std::uint64_t javaExceptions = 0;
};
FacadePublishes facadePublishes();

} // namespace velmora_bridge::publisher_test

#endif
