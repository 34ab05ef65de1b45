// Reading the recording ServerPubSub's records in batches; see RecordReader.h.

#include "RecordReader.h"

#include "JniTestSupport.h"
#include "KitJavaError.h"

#include <string>

namespace velmora_bridge::testkit::detail {
namespace {

using test_support::javaStringUnits;
using test_support::LocalFrame;
using test_support::modifiedUtf8;

// Records per Java call: enough that a long recording takes few calls, few enough that the
// flattened batch stays a small array.
constexpr jint kBatch = 4096;

ServiceMethod methodFromName(const std::string& name) {
    for (ServiceMethod method : {ServiceMethod::initialize, ServiceMethod::publish,
                                 ServiceMethod::subscribe, ServiceMethod::unsubscribe}) {
        if (name == serviceMethodName(method)) {
            return method;
        }
    }
    throw KitError("velmora_bridge test kit: the recording class recorded a call of " + name);
}

// Reads the flattened records one element at a time, each local reference deleted at once.
class FlatRecords {
public:
    FlatRecords(JNIEnv* env, jobjectArray array)
        : m_env(env), m_array(array), m_size(env->GetArrayLength(array)) {}

    bool atEnd() const { return m_next >= m_size; }

    // The next element's units; nothing for a null element.
    std::optional<std::u16string> next() {
        if (atEnd()) {
            throw KitError("velmora_bridge test kit: the recording class's records end early");
        }
        auto element = static_cast<jstring>(m_env->GetObjectArrayElement(m_array, m_next++));
        throwIfJavaException(m_env, "GetObjectArrayElement");
        if (element == nullptr) {
            return std::nullopt;
        }
        std::u16string units = javaStringUnits(m_env, element);
        m_env->DeleteLocalRef(element);
        return units;
    }

    std::string nextAscii() { return utf8FromUtf16(next().value_or(u"")); }

    std::uint64_t nextNumber() {
        const std::string text = nextAscii();
        try {
            return std::stoull(text);
        } catch (const std::exception&) {
            throw KitError("velmora_bridge test kit: the recording class wrote \"" + text +
                           "\" where a number belongs");
        }
    }

private:
    JNIEnv* m_env;
    jobjectArray m_array;
    jsize m_size;
    jsize m_next = 0;
};

ServiceCall nextCall(FlatRecords& records) {
    ServiceCall call{};
    call.method = methodFromName(records.nextAscii());
    call.thread.name = utf8FromUtf16(records.next().value_or(u""));
    call.thread.startedByJava = records.nextAscii() == "true";
    const std::uint64_t count = records.nextNumber();
    std::vector<std::u16string> texts;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::optional<std::u16string> argument = records.next();
        call.nullArgument = call.nullArgument || !argument;
        texts.push_back(argument.value_or(u""));
    }
    if (call.method == ServiceMethod::publish && texts.size() == 3) {
        call.channel = texts[0];
        call.message = texts[1];
        call.extra = texts[2];
    } else if (call.method != ServiceMethod::initialize && texts.size() == 2) {
        call.channel = texts[0];
        call.subscriptionFlag = texts[1] == u"true";
    }
    return call;
}

jmethodID staticMethod(JNIEnv* env, jclass clazz, const char* name, const char* signature) {
    jmethodID id = env->GetStaticMethodID(clazz, name, signature);
    throwIfJavaException(env, std::string("the recording class's method ") + name);
    return id;
}

} // namespace

RecordReader::RecordReader(JNIEnv* env, jclass service)
    : m_service(service),
      m_callRecords(staticMethod(env, service, "callRecords", "(II)[Ljava/lang/String;")),
      m_initializeRecords(
          staticMethod(env, service, "initializeRecords", "(II)[Ljava/lang/String;")),
      m_awaitCalls(staticMethod(env, service, "awaitCalls", "(JIJ)Z")) {}

std::pair<std::uint64_t, std::size_t>
RecordReader::readBatch(JNIEnv* env, jmethodID method, std::size_t from,
                        std::vector<ServiceCall>& calls) const {
    LocalFrame frame(env);
    auto array = static_cast<jobjectArray>(
        env->CallStaticObjectMethod(m_service, method, static_cast<jint>(from), kBatch));
    throwIfJavaException(env, "ServerPubSub's records");
    FlatRecords records(env, array);
    const std::uint64_t epoch = records.nextNumber();
    std::size_t read = 0;
    while (!records.atEnd()) {
        calls.push_back(nextCall(records));
        ++read;
    }
    return {epoch, read};
}

void RecordReader::refresh(JNIEnv* env, Recording& recording) const {
    for (;;) {
        const std::size_t from = recording.calls.size();
        std::vector<ServiceCall> batch;
        const auto [epoch, read] = readBatch(env, m_callRecords, from, batch);
        if (recording.epoch != epoch) {
            // A clear() came in between: what was read belongs to an epoch that is gone.
            recording.epoch = epoch;
            recording.calls.clear();
            if (from != 0) {
                continue;
            }
        }
        recording.calls.insert(recording.calls.end(), std::make_move_iterator(batch.begin()),
                               std::make_move_iterator(batch.end()));
        if (read < static_cast<std::size_t>(kBatch)) {
            return;
        }
    }
}

std::vector<ServiceCall> RecordReader::initializeCalls(JNIEnv* env) const {
    std::vector<ServiceCall> calls;
    while (readBatch(env, m_initializeRecords, calls.size(), calls).second ==
           static_cast<std::size_t>(kBatch)) {
    }
    return calls;
}

bool RecordReader::awaitMore(JNIEnv* env, const Recording& recording,
                             std::chrono::milliseconds timeout) const {
    const bool more = env->CallStaticBooleanMethod(m_service, m_awaitCalls,
                                                   static_cast<jlong>(recording.epoch.value_or(0)),
                                                   static_cast<jint>(recording.calls.size()),
                                                   static_cast<jlong>(timeout.count())) == JNI_TRUE;
    throwIfJavaException(env, "ServerPubSub.awaitCalls");
    return more;
}

} // namespace velmora_bridge::testkit::detail
