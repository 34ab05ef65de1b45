/*
 * Drives the static methods of one Java class through JNI, and turns a pending Java exception into
 * std::runtime_error. A SequenceService keeps a global reference to that class; each request finds
 * its method by name and descriptor, makes the call, and checks for an exception before the result
 * is used. The JVM has to be running before a SequenceService is constructed, because the
 * constructor already looks the class up. The free functions at the end build numbered messages
 * and gather the publisher's and the facade's counters for the tests.
 */
#include "SequenceService.h"

#include <JniTestSupport.h>

#include <sstream>
#include <stdexcept>

namespace velmora_bridge::publisher_test {

namespace {

constexpr const char* kServiceClass = "com/quarvel/toolbox/shared/velmora_bridge/ServerPubSub";

JNIEnv* env() {
    return test_support::attachedEnv();
}

// JNI permits few calls while an exception is pending, so this follows a call that may raise one,
// before the next ordinary JNI call. `what` becomes the prefix of the thrown text.
void check(JNIEnv* jni, const char* what) {
    if (auto pending = test_support::takePendingException(jni)) {
        throw std::runtime_error(std::string(what) + ": " + *pending);
    }
}

// Looks the ID up anew on each use. The signature is a JNI descriptor: "(JJ)Z" takes two longs and
// returns a boolean. A name or descriptor that doesn't match leaves NoSuchMethodError pending,
// which check turns into a C++ exception, so callers never pass a null ID on to a call.
jmethodID method(jclass clazz, const char* name, const char* signature) {
    JNIEnv* jni = env();
    jmethodID id = jni->GetStaticMethodID(clazz, name, signature);
    check(jni, name);
    if (id == nullptr) {
        throw std::runtime_error(std::string("no method ") + name);
    }
    return id;
}

} // namespace

JavaVM* startJvm(const std::vector<std::string>& extraOptions) {
    std::vector<std::string> options = {
        std::string("-Djava.class.path=") + VELMORA_BRIDGE_SEQUENCE_JAR,
        "-Xmx1g",
        "-XX:+UseSerialGC",
        "--enable-native-access=ALL-UNNAMED",
    };
    // The caller's options come last because HotSpot lets the last of a repeated option win: an
    // extra "-Xmx2g" overrides the "-Xmx1g" above.
    options.insert(options.end(), extraOptions.begin(), extraOptions.end());
    return test_support::createCheckedJvm(options);
}

SequenceService::SequenceService() {
    JNIEnv* jni = env();
    jclass local = jni->FindClass(kServiceClass);
    check(jni, "FindClass");
    // A local reference is valid only on its own thread and for a limited time; the global one
    // lets m_class serve every later call until the destructor.
    m_class = test_support::globalOrThrow(jni, local, "the sequence service");
    jni->DeleteLocalRef(local);
}

SequenceService::~SequenceService() {
    // DeleteGlobalRef needs an environment, so without one the reference is simply left.
    if (JNIEnv* jni = test_support::currentEnvOrNull()) {
        jni->DeleteGlobalRef(m_class);
    }
}

// Serves methods of exactly one parameter, since `argument` is passed as an array of one. The
// caller must set the union member that the descriptor names: j for J, z for Z, l for an object.
void SequenceService::voidCall(const char* name, const char* signature, jvalue argument) const {
    JNIEnv* jni = env();
    jni->CallStaticVoidMethodA(m_class, method(m_class, name, signature), &argument);
    check(jni, name);
}

void SequenceService::reset(const std::string& expectedThreadName) const {
    JNIEnv* jni = env();
    jvalue name;
    name.l = jni->NewStringUTF(expectedThreadName.c_str());
    check(jni, "NewStringUTF");
    voidCall("reset", "(Ljava/lang/String;)V", name);
    jni->DeleteLocalRef(name.l);
}

void SequenceService::setDelayMillis(long millis) const {
    jvalue value;
    value.j = millis;
    voidCall("setDelayMillis", "(J)V", value);
}

void SequenceService::setHolding(bool holding) const {
    jvalue value;
    value.z = holding ? JNI_TRUE : JNI_FALSE;
    voidCall("setHolding", "(Z)V", value);
}

std::int64_t SequenceService::held() const {
    return longCall("held");
}

bool SequenceService::awaitHeld(std::int64_t count, std::chrono::milliseconds timeout) const {
    JNIEnv* jni = env();
    // The call is variadic, so the compiler converts nothing to the Java parameter types: both
    // arguments must already be jlong to match "(JJ)Z". A timeout of 2 s arrives as 2000.
    const jboolean held = jni->CallStaticBooleanMethod(
        m_class, method(m_class, "awaitHeld", "(JJ)Z"), static_cast<jlong>(count),
        static_cast<jlong>(timeout.count()));
    check(jni, "awaitHeld");
    return held == JNI_TRUE;
}

void SequenceService::setThrowing(bool throwing) const {
    jvalue value;
    value.z = throwing ? JNI_TRUE : JNI_FALSE;
    voidCall("setThrowing", "(Z)V", value);
}

void SequenceService::setCallingBack(bool callingBack) const {
    jvalue value;
    value.z = callingBack ? JNI_TRUE : JNI_FALSE;
    voidCall("setCallingBack", "(Z)V", value);
}

// Binds a C++ function to a static native method, hence the jclass as its second parameter. The
// function must stay callable for as long as Java may call it.
void SequenceService::registerCallBack(void (*duringPublish)(JNIEnv*, jclass, jstring)) const {
    JNINativeMethod natives[] = {{const_cast<char*>("duringPublish"),
                                  const_cast<char*>("(Ljava/lang/String;)V"),
                                  reinterpret_cast<void*>(duringPublish)}};
    JNIEnv* jni = env();
    if (jni->RegisterNatives(m_class, natives, 1) != JNI_OK) {
        // Reports the Java exception if there is one; the throw below covers a failure that left
        // none.
        check(jni, "RegisterNatives");
        throw std::runtime_error("RegisterNatives failed");
    }
}

void SequenceService::callDuringShutdown(void (*duringShutdown)(JNIEnv*, jclass)) const {
    JNINativeMethod natives[] = {{const_cast<char*>("duringShutdown"), const_cast<char*>("()V"),
                                  reinterpret_cast<void*>(duringShutdown)}};
    JNIEnv* jni = env();
    // The native method is bound before Java is asked to use it; a call to an unbound one would
    // raise UnsatisfiedLinkError.
    if (jni->RegisterNatives(m_class, natives, 1) != JNI_OK) {
        check(jni, "RegisterNatives");
        throw std::runtime_error("RegisterNatives failed");
    }
    jni->CallStaticVoidMethod(m_class, method(m_class, "callDuringShutdown", "()V"));
    check(jni, "callDuringShutdown");
}

// The three overloads differ in the descriptor they ask for: "()J", "(I)J" or a String to long.
// The Java method must have exactly that form, or the lookup throws.
std::int64_t SequenceService::longCall(const char* name) const {
    JNIEnv* jni = env();
    const jlong value = jni->CallStaticLongMethod(m_class, method(m_class, name, "()J"));
    check(jni, name);
    return value;
}

std::int64_t SequenceService::longCall(const char* name, int producer) const {
    JNIEnv* jni = env();
    const jlong value = jni->CallStaticLongMethod(m_class, method(m_class, name, "(I)J"),
                                                  static_cast<jint>(producer));
    check(jni, name);
    return value;
}

std::int64_t SequenceService::longCall(const char* name, const std::string& channel) const {
    JNIEnv* jni = env();
    jstring text = jni->NewStringUTF(channel.c_str());
    check(jni, "NewStringUTF");
    const jlong value =
        jni->CallStaticLongMethod(m_class, method(m_class, name, "(Ljava/lang/String;)J"), text);
    // DeleteLocalRef is allowed while an exception is pending, so the string is released before
    // check may throw.
    jni->DeleteLocalRef(text);
    check(jni, name);
    return value;
}

std::int64_t SequenceService::received() const {
    return longCall("received");
}
std::int64_t SequenceService::malformed() const {
    return longCall("malformed");
}
std::int64_t SequenceService::receivedFrom(int producer) const {
    return longCall("receivedFrom", producer);
}
std::int64_t SequenceService::lastFrom(int producer) const {
    return longCall("lastFrom", producer);
}
std::int64_t SequenceService::outOfOrderFrom(int producer) const {
    return longCall("outOfOrderFrom", producer);
}
std::int64_t SequenceService::receivedOn(const std::string& channel) const {
    return longCall("receivedOn", channel);
}
std::int64_t SequenceService::lastOn(const std::string& channel) const {
    return longCall("lastOn", channel);
}
std::int64_t SequenceService::outOfOrderOn(const std::string& channel) const {
    return longCall("outOfOrderOn", channel);
}
std::int64_t SequenceService::otherThreads() const {
    return longCall("otherThreads");
}
std::int64_t SequenceService::collectionMillis() const {
    return longCall("collectionMillis");
}

std::string SequenceService::lastThreadName() const {
    JNIEnv* jni = env();
    auto text = static_cast<jstring>(jni->CallStaticObjectMethod(
        m_class, method(m_class, "lastThreadName", "()Ljava/lang/String;")));
    // The returned reference is read only after this, since a call that threw has no usable
    // result.
    check(jni, "lastThreadName");
    std::string name = test_support::modifiedUtf8(jni, text);
    jni->DeleteLocalRef(text);
    return name;
}

void SequenceService::startLongCollection(int liveMiB, int collections) const {
    JNIEnv* jni = env();
    jni->CallStaticVoidMethod(m_class, method(m_class, "startLongCollection", "(II)V"),
                              static_cast<jint>(liveMiB), static_cast<jint>(collections));
    check(jni, "startLongCollection");
}

bool SequenceService::collectionDone() const {
    JNIEnv* jni = env();
    const jboolean done =
        jni->CallStaticBooleanMethod(m_class, method(m_class, "collectionDone", "()Z"));
    check(jni, "collectionDone");
    return done == JNI_TRUE;
}

// Decimal numbers with a single space between: producer 3 and sequence 42 give "3 42".
std::string message(int producer, std::int64_t sequence) {
    return std::to_string(producer) + ' ' + std::to_string(sequence);
}

std::u16string wideMessage(int producer, std::int64_t sequence) {
    const std::string narrow = message(producer, sequence);
    // Widening char by char is correct only because the text is ASCII digits, a space and perhaps
    // a minus sign; each becomes one UTF-16 unit.
    return std::u16string(narrow.begin(), narrow.end());
}

publisher::PublisherCounts countsOf(const publisher::Publisher& publisher) {
    publisher::PublisherCounts counts;
    publisher.readCounts(counts);
    return counts;
}

std::string describe(const publisher::PublisherCounts& counts) {
    std::ostringstream out;
    out << "state " << publisher::publisherStateName(counts.state);
    // Each table entry pairs a name with a pointer to member, so a count added to the table
    // appears in the text with no change here.
    for (const auto& field : publisher::kPublisherCountFields) {
        out << ", " << field.name << ' ' << counts.*field.count;
    }
    return out.str();
}

FacadePublishes facadePublishes() {
    BridgeStatus status;
    readBridgeStatus(status);
    FacadePublishes publishes;
    for (BridgeOperation operation :
         {BridgeOperation::publishNarrow, BridgeOperation::publishUtf16}) {
        // The enum's value is the index into the status's operations. Three narrow calls and two
        // UTF-16 calls add up to calls = 5.
        const OperationCounts& counts = status.operations[static_cast<int>(operation)];
        publishes.calls += counts.calls;
        publishes.reachedJava += counts.reachedJava;
        publishes.javaExceptions += counts.javaExceptions;
    }
    return publishes;
}

} // namespace velmora_bridge::publisher_test
